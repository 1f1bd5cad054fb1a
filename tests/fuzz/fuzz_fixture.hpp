#pragma once

// What the fuzz targets share: the process's quiet logging and scratch directory, and the host that the
// targets of the host, the gateway and the weather cloud feed.

#include <functional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

/// Set up once per fuzzing process, at first use: every log line is formatted at the most verbose level
/// (so that the descriptions of values run too) and dropped, and a scratch directory exists below TMPDIR
/// (else /tmp) until the process exits. The runner script points TMPDIR at a directory it removes, for
/// the exits (crashes, libFuzzer's _Exit) that skip the removal here.
class FuzzFixture
{
public:
  static FuzzFixture& get();

  const std::string& scratchDir() const { return dir; }
  std::string scratchPath(const std::string& name) const { return dir + "/" + name; }

  FuzzFixture(const FuzzFixture&) = delete;
  FuzzFixture& operator=(const FuzzFixture&) = delete;

private:
  FuzzFixture();
  ~FuzzFixture();

  std::string dir;   // owned: made here, removed with everything in it
};

/// A host of class H for a fuzz target, made once: data and configuration directory are the scratch
/// directory, and it is prepared for vDCs. `configure` runs before the preparation, for what must be set
/// by then (identity, API server).
template <class H>
boost::intrusive_ptr<H> newFuzzHost(const std::function<void(H&)>& configure = nullptr)
{
  const std::string& dir = FuzzFixture::get().scratchDir();
  boost::intrusive_ptr<H> host(new H);
  host->setDataDirectory(dir.c_str());
  host->setConfigDir(dir.c_str());
  if (configure) configure(*host);
  host->prepareForVdcs(false);
  return host;
}

} // namespace ruk
