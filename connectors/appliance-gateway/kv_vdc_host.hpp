#pragma once

#include <string>
#include <vector>

#include "rukvdc/vdc_common/host/vdc_host.hpp"

namespace ruk {

class KvVdcHost;
using KvVdcHostPtr = boost::intrusive_ptr<KvVdcHost>;

/// The appliance-gateway daemon's host: brings the daemon's product identity and keeps, in the host's
/// settings row, which gateway vDC instances exist. A changed instance set takes effect at the next
/// start, so changing it saves and ends the daemon shortly after.
class KvVdcHost : public VdcHost
{
  typedef VdcHost inherited;

public:
  KvVdcHost();
  ~KvVdcHost() override;

  std::string vendorName() const override;

  // The host's settings row, extended by the instance bookkeeping behind the host's own columns.
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

  /// The highest instance number handed out so far.
  int getVdcCount() const { return vdcCount; }
  /// The instance numbers of the existing gateway vDCs, ascending; duplicates stay.
  std::vector<int> parseVdcConfiguration() const;
  /// Rewrites the instance list in the given order; does not mark the settings dirty.
  void setVdcConfiguration(const std::vector<int>& instances);
  /// Hands out a new instance number, saves and ends the daemon 5 seconds later.
  void addVdcInstance();
  /// Drops the vDC's instance number and its settings, saves and ends the daemon 5 seconds later;
  /// at least one instance always remains.
  void removeVdcInstance(VdcPtr vdc);

  /// False and the text unchanged for an SQL NULL column.
  static bool readTextColumn(sqlite3pp::query::iterator& row, int index, std::string& text);

private:
  void saveAndRestart();

  int vdcCount = 1;                          // persistent
  std::string vdcConfiguration = "1;";       // persistent, "%d;" per instance
};

} // namespace ruk
