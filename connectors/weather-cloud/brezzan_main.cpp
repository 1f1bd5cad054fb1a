#include "pellix_vdc.hpp"
#include "rukutils/logger.hpp"

int main(int argc, char** argv)
{
  // silent until the options say how much to log
  ruk::theLogger.setLogLevel(0);
  ruk::theLogger.setStderrLevel(0, false);
  static ruk::PellixVdc application;
  return application.main(argc, argv);
}
