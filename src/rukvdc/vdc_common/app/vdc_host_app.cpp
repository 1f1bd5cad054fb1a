/*
 * Turns the command line into a configured vDC host and drives it through start-up. main checks
 * the options, then runs its setup steps in a fixed order, each reading options and handing them
 * to vdcHost, and finally gives control to run(). initialize starts the host's asynchronous
 * initialisation; its completion continues in hostInitialized with discovery, the running phase
 * and device collection, or, on failure, with a timed quitWithError. Completions given to the host
 * are wrapped by whileAlive so they do nothing once the application is destroyed, and cleanup
 * writes pending host settings however the loop ended.
 */
#include "rukvdc/vdc_common/app/vdc_host_app.hpp"

#include "rukutils/logger.hpp"
#include "rukutils/string_utils.hpp"
#include "rukvdc/vdc_common/api/vdc_pbuf_api_server.hpp"
#include "rukvdc/vdc_common/dnssd/discovery_manager.hpp"
#include "rukvdc/vdc_common/host/kv_uid.hpp"

namespace ruk {

namespace {

// The usage line that composeOptionTable hands to setOptionTable for every composed table.
const char* const usageSynopsis = "Usage: %1$s [options]\n";
const int defaultLogLevel = LOG_NOTICE_LVL;
const int defaultErrLevel = LOG_ERR_LVL;
// Default for --sqlitedir; configdir falls back to whatever sqlitedir resolves to, so both end up
// here when neither is given.
const char* const defaultDataDirectory = "/tmp";
// Kept as text because configure takes a port or service name; the "(default:8340)" in the
// vkvmport help row repeats it and has to change with it.
const char* const defaultApiPort = "8340";
// a supervisor that restarts the daemon at once would spin on a fault that lasts
constexpr MicroSeconds fatalErrorExitDelay = 15 * Second;

/// Whether the option's value is a kVUID; a host without a valid identifier could be told from no
/// other host by the vkVM.
bool validKvUidText(const char* text)
{
  // A scratch object that is thrown away: only whether setAsString accepts the text matters here,
  // and configureIdentity parses the same text again into the kVUID the host keeps.
  KvUid parsed;
  return parsed.setAsString(text);
}

} // namespace

// MARK: option rows

const OptionRow VdcHostApp::identityOptions[] = {
  {0, "kvuid", true, "kVUID;set kVUID for this vDC host (usually UUIDv1 generated on the host)"},
  {0, "ifnameformac", true, "network if;set network interface to get MAC address from"},
  {0, "ifnameforconn", true, "network if;set network interface to get IP from and check for connectivity"},
  {0, "productname", true, "name;set product name for this vdc host and its vdcs"},
  {0, "productversion", true, "version;set version string for this vdc host and its vdcs"},
  {0, "deviceid", true, "device id;a string that may identify the device to the end user, e.g. a serial number"},
  {0, "description", true, "description(template);used in service announcement, can contain %V,%M,%N,%S to "
    "insert vendor/model/name/serial. When not set or empty, defaults to built-in standard description."},
  {0, "vdcdescription", true, "vdcmodelname(template);can contain %V,%M,%m,%S to insert "
    "vendor/productname/modelsuffix/serial. When not set or empty, defaults to built-in standard description."},
  {}
};

const OptionRow VdcHostApp::apiAndLogOptions[] = {
  {'C', "vkvmport", true, "port;port number/service name for vkVM to connect to (default:8340)"},
  {'i', "vkvmnonlocal", false, "allow vkVM connections from non-local clients"},
  {'w', "startupdelay", true, "seconds;delay startup"},
  {'l', "loglevel", true, "level;set max level of log message detail to show on stdout"},
  {0, "errlevel", true, "level;set max level for log messages to go to stderr as well"},
  {0, "dontlogerrors", false, "don't duplicate error messages (see --errlevel) on stdout"},
  {}
};

// The "/tmp" in this help text repeats defaultDataDirectory.
const OptionRow VdcHostApp::sqliteDirOptions[] = {
  {'s', "sqlitedir", true, "dirpath;set SQLite DB directory (default = /tmp)"},
  {}
};

const OptionRow VdcHostApp::configDirOptions[] = {
  {0, "configdir", true, "dirpath;set directory for config files (defaults to sqlitedir)"},
  {}
};

const OptionRow VdcHostApp::iconDirOptions[] = {
  {0, "icondir", true, "icon directory;specifiy path to directory containing device icons"},
  {}
};

const OptionRow VdcHostApp::publicationOptions[] = {
  {0, "defaultvdcname", true, "name;default name for vdc(s), only visible when user has not set a name"},
  {0, "noauto", false, "prevent auto-connection to this vdc host"},
  {0, "nodiscovery", false, "completely disable discovery (no publishing of services)"},
  {0, "hostname", true, "hostname;host name to use to publish this vdc host"},
  {'h', "help", false, "show this text"},
  {}
};

// MARK: construction

VdcHostApp::VdcHostApp(const char* hostNameTemplate, MainLoop& loop) :
  inherited(loop),
  defaultHostNameTemplate(hostNameTemplate)
{
}

VdcHostApp::~VdcHostApp()
{
  // Cancels a pending fatal-exit timer so that its lambda, which captures this, cannot run after
  // the application is gone.
  mainLoop.cancelTimer(quitTicket);
}

StatusCallback VdcHostApp::whileAlive(void (VdcHostApp::*step)(ErrorPtr))
{
  // A weak copy, so the callback does not keep the flag alive itself; once the application and its
  // `alive` member are destroyed, the copy expires.
  std::weak_ptr<bool> life = alive;
  return [this, life, step](ErrorPtr error) {
    // An expired flag means the application no longer exists, so the step is not called on the
    // dangling `this`.
    if (life.expired()) return;
    (this->*step)(error);
  };
}

void VdcHostApp::composeOptionTable(std::initializer_list<const OptionRow*> runs)
{
  // Clearing first means a second call replaces the table rather than appending to it.
  optionTable.clear();
  for (const OptionRow* row : runs) {
    // Copies each row up to, but not including, the run's end row, which has neither a long nor a
    // short name; every run passed in must end with such a row.
    for (; row->longName || row->shortName; row++) optionTable.push_back(*row);
  }
  // A single end row for the whole table, which is how the parser finds where the table stops.
  optionTable.push_back(OptionRow{});
  // The parser gets a pointer into optionTable's storage, so the vector must stay unchanged while
  // the parser uses it; a later call re-points it at the new storage.
  setOptionTable(usageSynopsis, optionTable.data());
}

// MARK: start-up

int VdcHostApp::main(int argc, char** argv)
{
  // When parsing ends the application, none of the setup runs and run() only reports the exit code
  // that was set when parsing terminated.
  if (parseOptions(argc, argv)) {
    // createHost comes first because every later step configures vdcHost; logging follows so that
    // the start-up delay's notice already obeys the chosen level.
    vdcHost = createHost();
    configureLogging();
    delayStartup();
    configureDirectories();
    configureIdentity();
    createApiServer();
    // vDCs are created only after prepareForVdcs, and applyDefaultVdcName needs them to exist, so
    // these three steps keep this order.
    vdcHost->prepareForVdcs(false);
    createVdcs();
    applyDefaultVdcName();
  }
  return run();
}

bool VdcHostApp::parseOptions(int argc, char** argv)
{
  parseCommandLine(argc, argv);
  // Giving no option at all, or any positional argument, counts as misuse: the usage is shown and
  // the application quits with code 0.
  if (!isTerminated() && (optionCount() == 0 || argumentCount() > 0)) {
    showUsage();
    quit(0);
  }
  const char* kvUidText = getOption("kvuid");
  // Checked only while parsing has not already terminated, so only one error is reported; an
  // absent kvuid is allowed.
  if (!isTerminated() && kvUidText && !validKvUidText(kvUidText)) {
    reportOptionError("Option 'kvuid' is no valid kVUID: '%s'\n", kvUidText);
  }
  // True exactly when setup should go on.
  return !isTerminated();
}

void VdcHostApp::configureLogging()
{
  // The default is preset so that it applies when --loglevel is not given; the same goes for
  // errLevel below.
  int level = defaultLogLevel;
  getIntOption("loglevel", level);
  theLogger.setLogLevel(level);
  int errLevel = defaultErrLevel;
  getIntOption("errlevel", errLevel);
  // The flag is true unless --dontlogerrors is given, so by default error messages also repeat on
  // stdout.
  theLogger.setStderrLevel(errLevel, getOption("dontlogerrors") == nullptr);
}

void VdcHostApp::delayStartup()
{
  int seconds = 0;
  getIntOption("startupdelay", seconds);
  // An absent, zero or negative value skips the delay.
  if (seconds <= 0) return;
  LOG(LOG_NOTICE_LVL, "Delaying startup by %d seconds (-w command line option)", seconds);
  // the loop does not run yet, so blocking the thread holds up nothing else
  MainLoop::sleep(seconds * Second);
}

void VdcHostApp::configureDirectories()
{
  // dataDirectory also serves as configdir's fallback, so --sqlitedir alone moves the config files
  // as well.
  const char* dataDirectory = getOption("sqlitedir", defaultDataDirectory);
  vdcHost->setDataDirectory(dataDirectory);
  vdcHost->setConfigDir(getOption("configdir", dataDirectory));
  // No default here, so the icon directory is null when --icondir is not given.
  vdcHost->setIconDir(getOption("icondir"));
}

void VdcHostApp::configureIdentity()
{
  KvUidPtr externalKvUid;
  const char* kvUidText = getOption("kvuid");
  // No validity check is needed here because parseOptions already rejected invalid text; without
  // --kvuid, externalKvUid stays null.
  if (kvUidText) externalKvUid = new KvUid(kvUidText);
  // Without --ifnameformac the interface name is passed as an empty string.
  vdcHost->setIdMode(externalKvUid, getOption("ifnameformac", ""));
  std::string text;
  // One string is reused for every option; each setter runs only when its option was given, so the
  // host keeps its own value otherwise.
  if (getStringOption("ifnameforconn", text)) vdcHost->setNetworkInterfaceForConnectivity(text);
  if (getStringOption("productname", text)) vdcHost->setProductName(text);
  if (getStringOption("productversion", text)) vdcHost->setProductVersion(text);
  if (getStringOption("deviceid", text)) vdcHost->setDeviceId(text);
  if (getStringOption("description", text)) vdcHost->setDescriptionTemplate(text);
  if (getStringOption("vdcdescription", text)) vdcHost->setVdcModelNameTemplate(text);
}

void VdcHostApp::createApiServer()
{
  VdcApiServerPtr server = new VdcPbufApiServer();
  // SOCK_STREAM over PF_INET gives a TCP listener for IPv4 on the port or service name from
  // --vkvmport.
  server->configure(nullptr, getOption("vkvmport", defaultApiPort), SOCK_STREAM, PF_INET, 0);
  // Non-local clients are allowed only with --vkvmnonlocal.
  server->setRemoteAccess(getOption("vkvmnonlocal") != nullptr);
  vdcHost->setVdcApiServer(server);
}

void VdcHostApp::applyDefaultVdcName()
{
  std::string name;
  if (!getStringOption("defaultvdcname", name)) return;
  // a name the user stored through the API is loaded later and wins
  for (auto& entry : vdcHost->getVdcs()) entry.second->initializeName(name);
}

// MARK: running

void VdcHostApp::initialize()
{
  // The completion goes through whileAlive, so if the host finishes after the application is gone,
  // nothing is called.
  vdcHost->initialize(whileAlive(&VdcHostApp::hostInitialized), false);
}

void VdcHostApp::cleanup(int exitCode)
{
  // the periodic task spares the flash a write per change; a change acknowledged since its last run
  // would be lost without this
  if (vdcHost) vdcHost->saveAll();
  inherited::cleanup(exitCode);
}

void VdcHostApp::hostInitialized(ErrorPtr error)
{
  // A failed initialisation keeps the daemon up for fatalErrorExitDelay before quitWithError ends
  // it; the timer is held in quitTicket, which the destructor cancels.
  if (Error::notOK(error)) {
    LOG(LOG_ALERT_LVL, "****** Fatal error - vdc host initialisation failed: %s", error->description().c_str());
    mainLoop.replaceTimer(quitTicket, [this, error](MLTimer&, MicroSeconds) {
      // Reset before quitting, so that the destructor does not cancel a timer that has already
      // fired.
      quitTicket = 0;
      quitWithError(error);
    }, fatalErrorExitDelay, 0);
    return;
  }
  // Discovery comes before the running phase and device collection; if it fails to start, that is
  // only logged and the two steps still run.
  startDiscoveryManager();
  vdcHost->startRunning();
  collectDevices(rescanNormal);
}

void VdcHostApp::collectDevices(RescanFlags mode)
{
  // The completion reaches the virtual devicesCollected only while the application exists; callers
  // choose the rescan mode, with hostInitialized passing rescanNormal.
  vdcHost->collectDevices(whileAlive(&VdcHostApp::devicesCollected), mode);
}

void VdcHostApp::devicesCollected(ErrorPtr error)
{
  if (Error::notOK(error)) {
    LOG(LOG_ERR_LVL, "****** Error - collecting devices failed: %s", error->description().c_str());
  }
}

void VdcHostApp::startDiscoveryManager()
{
  std::string hostName;
  if (!getStringOption("hostname", hostName)) {
    // The template's %s takes the host's kVUID text; for example "cloud-vdc-%s" gives "cloud-vdc-"
    // followed by that text.
    hostName = formatString(defaultHostNameTemplate, vdcHost->getKvUid().getString().c_str());
  }
  DiscoveryManager& discovery = DiscoveryManager::sharedDiscoveryManager();
  // The manager is started even with --nodiscovery; that option only skips the advertising, and
  // only a failed start returns before the option is checked.
  ErrorPtr error = discovery.start(hostName.c_str());
  if (Error::notOK(error)) {
    LOG(LOG_ERR_LVL, "**** Cannot start discovery manager: %s", error->description().c_str());
    return;
  }
  if (getOption("nodiscovery")) return;
  // Publishes the host, with the no-auto-connect flag set when --noauto is given.
  discovery.advertise(vdcHost, getOption("noauto") != nullptr, 0, 0);
}

} // namespace ruk
