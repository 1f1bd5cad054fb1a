#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "rukutils/error.hpp"
#include "rukutils/main_loop.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/vdc_api_connection.hpp"
#include "rukvdc/vdc_common/host/kv_uid.hpp"
#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

/// What every addressable entity uses of the host it belongs to: the vkVM session, the icon directory
/// and the host's texts that entities show by default. `VdcHost` implements it; its single overrides
/// of modelVersion and configURL answer both for this interface and for its own KvAddressable part.
class AddressableHost
{
public:
  /// The connection of the current vkVM session; null without session.
  virtual VdcApiConnectionPtr getSessionConnection() = 0;
  /// Sends a method call (with a response handler) or a notification in the session; false without one.
  virtual bool sendApiRequest(const std::string& method, ApiValuePtr params,
    VdcApiResponseCallback responseHandler) = 0;
  /// The directory of the icon files, ending in "/", or empty.
  virtual const char* getIconDir() = 0;
  virtual std::string modelVersion() const = 0;
  virtual std::string configURL() const = 0;

protected:
  ~AddressableHost() = default;
};

class KvAddressable;
using KvAddressablePtr = boost::intrusive_ptr<KvAddressable>;

using PresenceCallback = std::function<void(bool present)>;

/// Base of every entity that the vkVM addresses by its kVUID (host, vDCs, devices): identifier and
/// name, the 22 common properties, the entry points for methods and notifications, requests and push
/// notifications to the vkVM in the entity's name, parameter checkers, icons, settings preset files and
/// entity-prefixed logging.
class KvAddressable : public PropertyContainer
{
  friend class VdcHost; // its announcing writes announced and announcing

public:
  /// Largest icon file sent in a property answer, so that an answer always fits one API frame.
  static constexpr size_t maxIconBytes = 12 * 1024;

  /// host: the host the entity belongs to (not owned; outlives the entity). The host itself passes
  /// null: its own part then serves as the host, found once construction has finished.
  explicit KvAddressable(AddressableHost* host);

  // ---- texts and state that subclasses define or refine

  /// Announced to and visible for the vkVM.
  virtual bool isPublic() const { return true; }
  virtual std::string getName() const { return assignedName; }
  /// Stores the new name, but keeps a stored name whose first 20 characters are the new name.
  virtual void setName(const std::string& name);
  /// Handles "getProperty", "setProperty" and "genericRequest"; 405 for anything else. Either answers
  /// the request itself (later, from a completion) and returns no error, or returns the error for the
  /// caller to send. Subclasses handle their own methods and pass the rest on.
  virtual ErrorPtr handleMethod(const VdcApiRequestPtr& request, const std::string& method, const ApiValuePtr& params);
  /// Handles "ping"; logs anything else.
  virtual void handleNotification(VdcApiConnectionPtr connection, const std::string& notification,
    ApiValuePtr params);
  /// Base: present at once.
  virtual void checkPresence(PresenceCallback presenceResultHandler);
  virtual std::string modelName() const = 0;
  /// Base: the host's model version.
  virtual std::string modelVersion() const;
  /// The hardware GUID without its scheme.
  virtual std::string displayId() const;
  virtual std::string modelUID() const = 0;
  virtual const char* entityType() const { return "*"; }
  virtual std::string hardwareVersion() const { return ""; }
  virtual std::string hardwareGUID() const { return ""; }
  virtual std::string hardwareModelGUID() const { return ""; }
  virtual std::string oemGUID() const { return ""; }
  virtual std::string oemModelGUID() const { return ""; }
  /// "vendorname:" and the vendor name, or empty.
  virtual std::string vendorId() const;
  virtual std::string vendorName() const { return ""; }
  /// Base: the host's configuration URL.
  virtual std::string configURL() const;
  /// The icon's bytes (withData) or its name; false when there is none. Base: the "unknown" icon.
  virtual bool getDeviceIcon(std::string& icon, bool withData, const char* resolutionPrefix) const;
  virtual std::string getExtraInfo() const { return ""; }
  virtual std::string getStatusText() const { return ""; }
  /// -1: the entity has no operation state.
  virtual int opStateLevel() const { return -1; }
  virtual std::string getOpStateText() const { return ""; }
  /// The kVUID text, and the name in parentheses when there is one.
  virtual std::string shortDesc() const;
  /// Multi-line text for logs.
  virtual std::string description() const = 0;

  // ---- property container

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override;
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  // ---- identity

  /// Sets the name without the setName rule and without side effects (default names).
  void initializeName(const std::string& name) { assignedName = name; }
  const std::string& getAssignedName() const { return assignedName; }
  bool isAnnounced() const { return announced != 0; }
  const KvUid& getKvUid() const { return kvUid; }
  /// The host as its entities see it; null only for a host part still under construction.
  AddressableHost* getAddressableHost() const;

  // ---- talking to the vkVM

  /// A request (with responseCB) or notification in this entity's name; false without session.
  bool sendRequest(const char* method, ApiValuePtr params, VdcApiResponseCallback responseCB);
  /// Pushes the properties that propertyQuery names (read now, or as given when deletedProperty) and
  /// the events; false, sending nothing, while the entity is not announced.
  bool pushNotification(ApiValuePtr propertyQuery, ApiValuePtr events, int domain, int apiVersion,
    bool deletedProperty = false);
  /// Tells the vkVM that the announced entity is gone.
  void reportVanished();

  // ---- method parameters

  /// 400 when params lacks the member.
  static ErrorPtr checkParam(const ApiValuePtr& params, const char* paramName, ApiValuePtr& value);
  static ErrorPtr checkStringParam(const ApiValuePtr& params, const char* paramName, std::string& value);
  static ErrorPtr checkBoolParam(const ApiValuePtr& params, const char* paramName, bool& value);
  /// Anything but 17 bytes leaves kvUid unset.
  static ErrorPtr checkKvUidParam(const ApiValuePtr& params, const char* paramName, KvUid& kvUid);

  /// Completion of "getProperty" and "setProperty".
  void propertyAccessed(const VdcApiRequestPtr& request, const ApiValuePtr& result, const ErrorPtr& error);
  /// Completion for asynchronous methods of subclasses: answers with the status.
  void methodCompleted(VdcApiRequestPtr request, ErrorPtr error);

  // ---- icons

  /// Looks for "<icon dir><prefix>/<name>.png". Without data, the name is the answer when the file
  /// exists (or when there is no icon directory); with data the file's bytes, unless it is larger than
  /// maxIconBytes.
  bool getIcon(const char* iconName, std::string& icon, bool withData, const char* resolutionPrefix) const;
  /// "<base>_<colour name>" (or "_<class number>" beyond 9), else "<base>_other".
  bool iconForClassColor(const char* baseName, int colorClass, std::string& icon, bool withData,
    const char* resolutionPrefix) const;

  // ---- settings preset files

  /// Applies one settings file; true when at least one pair was written. A missing file is silent.
  bool loadSettingsFromFile(const char* path, bool onlyExplicitlyOverridden);
  /// directory (ending in "/" or empty) followed by fileName, or empty when fileName could lead out of
  /// the directory ("/", ".." or NUL in it): parts of file names may come from outside.
  static std::string pathInDirectory(const char* directory, const std::string& fileName);

  // ---- logging

  /// A log line "<entityType> <shortDesc>: <text>"; callers test the level first.
  void entityLog(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  /// "<entityType> <shortDesc> - announced", or "- NOT YET announced".
  std::string announceStatusText() const;

protected:
  void presenceResultHandler(bool present);
  void pushPropertyReady(ApiValuePtr events, ApiValuePtr changedProperties, ErrorPtr error);

  KvUid kvUid;                     // derived or set by the owner; empty after construction
  MicroSeconds announced = 0;      // when the vkVM acknowledged the announcement; 0 = not announced
  MicroSeconds announcing = 0;     // when an unanswered announcement was sent; 0 = none pending

private:
  std::string assignedName;        // the stored name
  AddressableHost* addressableHost; // not owned; null for the host itself
};

} // namespace ruk
