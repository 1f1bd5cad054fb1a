#pragma once

#include <cstddef>

#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

/// settingsAt of a behaviour level that adds the rows `own` behind the settings rows of its base:
/// `return chainedSettingsAt<inherited>(this, index, parentDescriptor, ownRows);` (its settingsCount
/// adds std::size(own)).
template <class Base, class Self, size_t N>
PropertyDescriptorPtr chainedSettingsAt(Self* self, int index, PropertyDescriptorPtr parentDescriptor,
  const PropertyTableRow (&own)[N])
{
  int inheritedCount = self->Base::settingsCount();
  if (index < inheritedCount) return self->Base::settingsAt(index, parentDescriptor);
  index -= inheritedCount;
  if (index < 0 || static_cast<size_t>(index) >= N) return PropertyDescriptorPtr();
  return PropertyDescriptorPtr(new StaticPropertyDescriptor(&own[index], std::move(parentDescriptor)));
}

} // namespace ruk
