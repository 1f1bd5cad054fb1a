#pragma once

#include "rukutils/persistent_params.hpp"
#include "rukvdc/vdc_common/device/action_macro.hpp"

namespace ruk {

class CustomAction;
using CustomActionPtr = boost::intrusive_ptr<CustomAction>;

/// An action macro that a user defined through the device's "customActions"; stored as one row of
/// table "customActions", keyed by the device and the macro's identifier.
class CustomAction : public ActionMacro, public PersistentParams
{
  typedef ActionMacro inherited;
  friend class CustomActions;

public:
  /// Stored in the parameter store of the device's host.
  CustomAction(Device& device, DeviceActionsPtr deviceActions);

  /// Writes "action", "title" and "params"; a write that does not fit is logged and refused.
  bool accessValue(PropertyAccessMode mode, const ApiValuePtr& propValue,
    const PropertyDescriptorPtr& descriptor) override;

  const char* sqlTableName() override;
  size_t keyCount() override;
  const ColumnSpec* keyAt(size_t index) override;
  size_t fieldCount() override;
  const ColumnSpec* fieldAt(size_t index) override;
  /// Binds the macro as the row describes it; a base action that is no longer known is logged and
  /// leaves the macro without base action.
  void readRow(sqlite3pp::query::iterator& row, int& index, uint64_t* commonFlags) override;
  void bindRow(sqlite3pp::statement& statement, int& index, const char* parentIdentifier,
    uint64_t commonFlags) override;

private:
  bool writeBaseAction(const std::string& deviceActionId);
  bool writeParams(ApiValuePtr newParams);
};

} // namespace ruk
