// Replays inputs through a fuzz target without libFuzzer: every file of the given directories (in name
// order) or the given files go once to LLVMFuzzerTestOneInput, each in a heap buffer of exactly its size,
// so that the sanitizers see reads past its end. A finding aborts as it does under libFuzzer.
//
//   <target>_replay DIR_OR_FILE...
//
// Exit code 0 when every input ran, 1 when an argument could not be read or named no input at all: a
// corpus that went missing must not pass for a clean one.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

/// The regular files the argument names, sorted; false when it cannot be read.
bool inputsOf(const fs::path& argument, std::vector<fs::path>& inputs)
{
  std::error_code ec;
  if (fs::is_regular_file(argument, ec)) {
    inputs.push_back(argument);
    return true;
  }
  fs::directory_iterator entries(argument, ec);
  if (ec) {
    fprintf(stderr, "cannot read %s: %s\n", argument.c_str(), ec.message().c_str());
    return false;
  }
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : entries) {
    if (entry.is_regular_file(ec)) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return true;
}

bool replay(const fs::path& input)
{
  std::ifstream file(input, std::ios::binary);
  if (!file) {
    fprintf(stderr, "cannot read %s\n", input.c_str());
    return false;
  }
  const std::vector<char> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // a buffer of its own, exactly as long as the input (and not null when empty, as under libFuzzer)
  const size_t size = content.size();
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  std::copy(content.begin(), content.end(), buffer.get());
  fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), size);
  LLVMFuzzerTestOneInput(buffer.get(), size);
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIR_OR_FILE...\n", argv[0]);
    return 1;
  }
  bool ok = true;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; i++) {
    const size_t before = inputs.size();
    if (!inputsOf(argv[i], inputs)) ok = false;
    else if (inputs.size() == before) {
      fprintf(stderr, "no input in %s\n", argv[i]);
      ok = false;
    }
  }
  for (const fs::path& input : inputs) {
    if (!replay(input)) ok = false;
  }
  fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return ok ? 0 : 1;
}
