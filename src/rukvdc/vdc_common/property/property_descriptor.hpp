#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rukutils/rukobj.hpp"
#include "rukvdc/vdc_common/api/api_value.hpp"
#include "rukvdc/vdc_common/api/block_recycler.hpp"

namespace ruk {

/// What one access through the property tree does.
enum PropertyAccessMode : int {
  accessRead = 0,           // read the value into the answer
  accessWrite = 1,          // write the value ("setProperty")
  accessWritePreload = 2,   // write the value of a "setProperty" that carries "preload" true
  accessDelete = 3          // delete or invalidate (null written into a deletable property)
};

/// Identity of one property level of one class: the address of a static marker byte owned by that
/// level. Only the address matters; the marker is never read. Declare markers as non-const
/// `static char` so that no two of them can share an address.
using PropertyObjectKey = const void*;

// Bits of PropertyTableRow::propertyType above the value type
enum : uint16_t {
  propTypeMask = 0x3F,              // bits 0-5: the ValueKind
  propFlagNoWildcard = 0x40,        // not expanded when the parent level is read with the empty name
  propFlagContainer = 0x80,         // a container of numbered or named elements
  propFlagNeedsReadPrep = 0x200,    // reading needs prepareAccess first and finishAccess afterwards
  propFlagNeedsWritePrep = 0x400    // the same for writing, write preload and delete
};

/// One row of a class's constant property table; one table per level of a class.
struct PropertyTableRow
{
  const char* propertyName;         // name on the API
  uint16_t propertyType;            // ValueKind in bits 0-5, prop flags above
  size_t fieldKey;                  // what the owner's accessValue switches on
  PropertyObjectKey objectKey;      // marker of the row's level; of the level below for structured rows
};

class PropertyDescriptor;
using PropertyDescriptorPtr = boost::intrusive_ptr<PropertyDescriptor>;

/// One property at one place of one access. Created per access; the walk and the preparation list
/// hold them only while the access lasts.
class PropertyDescriptor : public RukObj
{
public:
  explicit PropertyDescriptor(PropertyDescriptorPtr parent) : parentDescriptor(std::move(parent)) {}

  /// The vDC API version of the access, from the root of the descriptor chain; 0 without a root.
  virtual int getApiVersion() const;
  virtual const char* name() const = 0;
  virtual ValueKind type() const = 0;
  virtual size_t fieldKey() const = 0;
  virtual PropertyObjectKey objectKey() const = 0;
  virtual bool isArrayContainer() const = 0;
  /// Writing null deletes the element.
  virtual bool isDeletable() const { return false; }
  virtual bool needsPreparation(PropertyAccessMode mode) const { (void)mode; return false; }
  /// A structured property that is expanded when its parent level is read with the empty name.
  virtual bool isWildcardAddressable() const { return true; }

  /// How a container tells which of its levels it is asked about.
  bool hasObjectKey(PropertyObjectKey key) const { return objectKey() == key; }
  /// An object or an element container: the walk descends into it.
  bool isStructured() const { return type() == apiValueObject || isArrayContainer(); }
  bool isRootOfObject() const { return rootOfObject; }

  /// True for the root of an access, and set by the walk on a structured descriptor whose sub-container
  /// is another object than its owner: the descriptor then stands for that object's own top level.
  bool rootOfObject = false;
  PropertyDescriptorPtr parentDescriptor;   // the level above; null only for the root
};

/// A descriptor over one row of a constant property table.
class StaticPropertyDescriptor : public PropertyDescriptor
{
public:
  /// The row must outlive the descriptor (tables are constant arrays with static storage).
  StaticPropertyDescriptor(const PropertyTableRow* row, PropertyDescriptorPtr parent) :
    PropertyDescriptor(std::move(parent)), propertyRow(row) {}

  // a walk makes one for each property it finds
  static void* operator new(size_t size) { return BlockRecycler<StaticPropertyDescriptor>::take(size); }
  static void operator delete(void* block, size_t size) { BlockRecycler<StaticPropertyDescriptor>::give(block, size); }

  const char* name() const override { return propertyRow->propertyName; }
  ValueKind type() const override { return static_cast<ValueKind>(propertyRow->propertyType & propTypeMask); }
  size_t fieldKey() const override { return propertyRow->fieldKey; }
  PropertyObjectKey objectKey() const override { return propertyRow->objectKey; }
  bool isArrayContainer() const override { return (propertyRow->propertyType & propFlagContainer) != 0; }
  bool isDeletable() const override { return false; }
  bool needsPreparation(PropertyAccessMode mode) const override;
  bool isWildcardAddressable() const override { return (propertyRow->propertyType & propFlagNoWildcard) == 0; }

private:
  const PropertyTableRow* propertyRow;   // not owned; constant table row
};

/// A descriptor with attributes of its own, for properties without a table row: the numbered or
/// named elements of a list. The creator sets the fields after construction.
class DynamicPropertyDescriptor : public PropertyDescriptor
{
public:
  explicit DynamicPropertyDescriptor(PropertyDescriptorPtr parent) : PropertyDescriptor(std::move(parent)) {}

  const char* name() const override { return propertyName.c_str(); }
  ValueKind type() const override { return static_cast<ValueKind>(propertyType); }
  size_t fieldKey() const override { return propertyFieldKey; }
  PropertyObjectKey objectKey() const override { return propertyObjectKey; }
  bool isArrayContainer() const override { return isArray; }
  bool isDeletable() const override { return deletable; }
  bool needsPreparation(PropertyAccessMode mode) const override
  {
    return mode == accessRead ? needsReadPrep : needsWritePrep;
  }
  bool isWildcardAddressable() const override { return true; }

  std::string propertyName;
  int propertyType = apiValueNull;           // a ValueKind
  size_t propertyFieldKey = 0;
  PropertyObjectKey propertyObjectKey = nullptr;
  bool isArray = false;
  bool deletable = false;
  bool needsReadPrep = false;
  bool needsWritePrep = false;
};

/// The top of one access: carries the access's API version, stands for the top level of the object
/// the access starts at, and is recognised by no container as one of its sub-levels.
class RootPropertyDescriptor : public PropertyDescriptor
{
public:
  explicit RootPropertyDescriptor(int version) : PropertyDescriptor(nullptr), apiVersion(version)
  {
    rootOfObject = true;
  }

  // one for every access
  static void* operator new(size_t size) { return BlockRecycler<RootPropertyDescriptor>::take(size); }
  static void operator delete(void* block, size_t size) { BlockRecycler<RootPropertyDescriptor>::give(block, size); }

  int getApiVersion() const override { return apiVersion; }
  const char* name() const override { return "<root>"; }
  ValueKind type() const override { return apiValueObject; }
  size_t fieldKey() const override { return 0; }
  PropertyObjectKey objectKey() const override { return nullptr; }
  bool isArrayContainer() const override { return false; }
  bool isDeletable() const override { return false; }
  bool needsPreparation(PropertyAccessMode mode) const override { (void)mode; return false; }
  bool isWildcardAddressable() const override { return true; }

private:
  int apiVersion;
};

} // namespace ruk
