#include "fuzz_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <stdlib.h>

#include "rukutils/logger.hpp"

namespace ruk {

namespace {

void discardLogLine(void*, int, const char*, const char*) {}

} // namespace

FuzzFixture& FuzzFixture::get()
{
  // destroyed after the targets' own statics, which are made later: hosts close their stores first
  static FuzzFixture fixture;
  return fixture;
}

FuzzFixture::FuzzFixture()
{
  theLogger.setLogLevel(LOG_DEBUG_LVL);
  theLogger.setLogHandler(&discardLogLine, nullptr);
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ruk-fuzz-XXXXXX";
  if (!mkdtemp(&pattern[0])) abort();
  dir = pattern;
}

FuzzFixture::~FuzzFixture()
{
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

} // namespace ruk
