#pragma once

#include "rukvdc/vdc_common/device/value_descriptor.hpp"

namespace ruk {

class TextValueDescriptor;
using TextValueDescriptorPtr = boost::intrusive_ptr<TextValueDescriptor>;

/// A text value (type string, no unit).
class TextValueDescriptor : public ValueDescriptor
{
  typedef ValueDescriptor inherited;

public:
  TextValueDescriptor(const std::string& name, bool hasDefault, const std::string& defaultValue);

  ErrorPtr validateValue(ApiValuePtr value, bool makeInternal) override;
  bool getValue(ApiValuePtr out, bool asInternal, bool previous) override;
  bool setStringValue(const std::string& newValue) override;

private:
  std::string value;
  std::string previousValue;          // empty until the first change
};

} // namespace ruk
