#include "rukvdc/vdc_common/property/property_descriptor.hpp"

namespace ruk {

int PropertyDescriptor::getApiVersion() const
{
  // Iterative, so that a long chain cannot exhaust the stack; the root overrides this.
  for (const PropertyDescriptor* d = parentDescriptor.get(); d; d = d->parentDescriptor.get()) {
    if (!d->parentDescriptor) return d->getApiVersion();
  }
  return 0;
}

bool StaticPropertyDescriptor::needsPreparation(PropertyAccessMode mode) const
{
  uint16_t flag = mode == accessRead ? propFlagNeedsReadPrep : propFlagNeedsWritePrep;
  return (propertyRow->propertyType & flag) != 0;
}

} // namespace ruk
