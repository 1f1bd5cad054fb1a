#pragma once

// The Python wire peer (tests/support/wire_peer.py) encodes and decodes vDC API envelopes with
// Python's protobuf, so that tests can check the C side against an independent implementation of the
// same schema. Header-only; the peer needs the generated module (build target rukvdc_pbuf_python).

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace ruk {

struct WirePeerResult
{
  int exitCode;         // -1 when the peer could not be run
  std::string output;   // its standard output and error, trailing newlines removed
};

/// The text in single quotes, as one shell word.
inline std::string shellQuoted(const std::string& text)
{
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

/// Runs the peer with the arguments ("decode HEX", "encode TEXT", "default") and collects its output.
inline WirePeerResult runWirePeer(const std::vector<std::string>& args)
{
  const std::string pythonDir = std::string(RUK_BINARY_DIR) + "/src/rukvdc/pbuf/python";
  const std::string script = std::string(RUK_TEST_SUPPORT_DIR) + "/wire_peer.py";
  std::string command = "PYTHONPATH=" + shellQuoted(pythonDir) + " /usr/bin/python3 " + shellQuoted(script);
  for (const std::string& arg : args) command += " " + shellQuoted(arg);
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return { -1, "popen failed" };
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, output };
}

} // namespace ruk
