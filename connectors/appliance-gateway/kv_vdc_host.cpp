#include "kv_vdc_host.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/host/vdc.hpp"

namespace ruk {

namespace {

const char* const defaultProductName = "kv-vdc";
const char* const defaultProductVersion = "1.10.0+gitr1467+d56423c";
const char* const defaultDescriptionTemplate = "%M @ %S";
const char* const defaultVdcModelNameTemplate = "kV %m";
const char* const installationFirm = "Ruksal Installations GmbH";

// A changed instance set needs a fresh start; the delay lets the vkVM see the answer first.
constexpr MicroSeconds restartDelay = 5 * Second;

const ColumnSpec instanceColumns[] = {
  {"vdcCount", SQLITE_INTEGER},
  {"vdcConfiguration", SQLITE_TEXT},
};
constexpr size_t numInstanceColumns = sizeof(instanceColumns) / sizeof(instanceColumns[0]);

// Leading blanks and one sign, then digits up to the first other character; no digits give 0.
int instanceNumberOf(const std::string& part)
{
  long number = std::strtol(part.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(number, INT_MIN, INT_MAX));
}

} // namespace


KvVdcHost::KvVdcHost() :
  inherited()
{
  setProductName(defaultProductName);
  setProductVersion(defaultProductVersion);
  setDescriptionTemplate(defaultDescriptionTemplate);
  setVdcModelNameTemplate(defaultVdcModelNameTemplate);
}


KvVdcHost::~KvVdcHost() = default;


std::string KvVdcHost::vendorName() const
{
  return installationFirm;
}

// MARK: settings row

size_t KvVdcHost::fieldCount()
{
  return inherited::fieldCount() + numInstanceColumns;
}


const ColumnSpec* KvVdcHost::fieldAt(size_t index)
{
  return chainedFieldAt<inherited>(this, index, instanceColumns);
}


void KvVdcHost::readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags)
{
  inherited::readRow(row, index, commonFlags);
  // a column added to an older row is NULL there: the defaults stay, so instance 1 keeps existing
  row->getIfNotNull<int>(index++, vdcCount);
  readTextColumn(row, index++, vdcConfiguration);
}


void KvVdcHost::bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
  uint64_t commonFlags)
{
  inherited::bindRow(statement, index, parentIdentifier, commonFlags);
  statement.bind(index++, vdcCount);
  statement.bind(index++, vdcConfiguration.c_str(), false);
}


bool KvVdcHost::readTextColumn(sqlite3pp::query::iterator& row, int index, std::string& text)
{
  return row->getIfNotNull<std::string>(index, text);
}

// MARK: instances

std::vector<int> KvVdcHost::parseVdcConfiguration() const
{
  std::vector<int> instances;
  size_t start = 0;
  while (start < vdcConfiguration.size()) {
    size_t end = vdcConfiguration.find(';', start);
    if (end == std::string::npos) end = vdcConfiguration.size();
    if (end > start) instances.push_back(instanceNumberOf(vdcConfiguration.substr(start, end - start)));
    start = end + 1;
  }
  std::sort(instances.begin(), instances.end());
  return instances;
}


void KvVdcHost::setVdcConfiguration(const std::vector<int>& instances)
{
  vdcConfiguration.clear();
  for (int instance : instances) appendFormat(vdcConfiguration, "%d;", instance);
}


void KvVdcHost::addVdcInstance()
{
  vdcCount++;
  std::vector<int> instances = parseVdcConfiguration();
  instances.push_back(vdcCount);
  setVdcConfiguration(instances);
  saveAndRestart();
}


void KvVdcHost::removeVdcInstance(VdcPtr vdc)
{
  if (!vdc) return;
  std::vector<int> instances = parseVdcConfiguration();
  auto pos = std::find(instances.begin(), instances.end(), vdc->getInstanceNumber());
  if (pos != instances.end()) instances.erase(pos);
  setVdcConfiguration(instances);
  vdc->forget();
  if (instances.empty()) {
    // at least one instance always exists
    addVdcInstance();
    return;
  }
  saveAndRestart();
}


void KvVdcHost::saveAndRestart()
{
  setDirty();
  ErrorPtr err = save();
  // the row stays dirty: the periodic save and the save at the end try again
  if (Error::notOK(err)) LOG(LOG_ERR_LVL, "vDC instances not saved yet: %s", err->description().c_str());
  MainLoop::forCurrentThread().scheduleOnce([](MLTimer&, MicroSeconds) {
    MainLoop::forCurrentThread().terminate(0);
  }, restartDelay, 0);
}

} // namespace ruk
