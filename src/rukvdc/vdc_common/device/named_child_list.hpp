#pragma once

#include <string>
#include <vector>

#include "rukvdc/vdc_common/property/property_container.hpp"

namespace ruk {

/// An ordered list of children shown as one object with a member per child, named by the child's
/// name (`nameOf`, a member function of `Child` returning const std::string&) and holding the child's
/// own properties: the actions, states, events and value descriptions of a device. Names need not be
/// unique; lookup finds the first.
template <class Child, auto nameOf>
class NamedChildList : public PropertyContainer
{
  typedef PropertyContainer inherited;

public:
  using ChildPtr = boost::intrusive_ptr<Child>;

  /// The first child with exactly that name; null when none.
  ChildPtr childNamed(const std::string& name) const
  {
    for (const ChildPtr& child : children) {
      if (((*child).*nameOf)() == name) return child;
    }
    return ChildPtr();
  }

  /// Lists of actions: false, without calling completed, when no child has that name; otherwise the
  /// first such child's call.
  bool call(const std::string& name, ApiValuePtr params, StatusCallback completed)
  {
    ChildPtr child = childNamed(name);
    if (!child) return false;
    child->call(params, completed);
    return true;
  }

  /// Appends ":" and the name of every child, in list order.
  void appendNames(std::string& text) const
  {
    for (const ChildPtr& child : children) {
      text += ':';
      text += ((*child).*nameOf)();
    }
  }

  int propertyCount(int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    if (!isListLevel(parentDescriptor)) return inherited::propertyCount(domain, parentDescriptor);
    return static_cast<int>(children.size());
  }

  /// Element i: an object named by the i-th child, field key i.
  PropertyDescriptorPtr descriptorAt(int propIndex, int domain, const PropertyDescriptorPtr& parentDescriptor) override
  {
    if (!isListLevel(parentDescriptor)) return inherited::descriptorAt(propIndex, domain, parentDescriptor);
    if (propIndex < 0 || static_cast<size_t>(propIndex) >= children.size()) return PropertyDescriptorPtr();
    DynamicPropertyDescriptor* descriptor = new DynamicPropertyDescriptor(parentDescriptor);
    descriptor->propertyName = ((*children[static_cast<size_t>(propIndex)]).*nameOf)();
    descriptor->propertyType = apiValueObject;
    descriptor->propertyFieldKey = static_cast<size_t>(propIndex);
    descriptor->propertyObjectKey = elementKey();
    descriptor->deletable = childrenDeletable;
    return PropertyDescriptorPtr(descriptor);
  }

  /// The child an element stands for.
  PropertyContainerPtr subContainer(PropertyDescriptorPtr& descriptor, int& domain) override
  {
    if (!descriptor->hasObjectKey(elementKey())) return inherited::subContainer(descriptor, domain);
    return childOf(descriptor);
  }

protected:
  /// listKey null: the list answers at every level it is asked about. Otherwise only as the top of its
  /// own object or below a row carrying that marker (an action list that is not a device of its own).
  /// childrenDeletable: writing null to an element deletes it (accessValue with accessDelete).
  explicit NamedChildList(PropertyObjectKey listKey = nullptr, bool childrenDeletable = false) :
    listKey(listKey),
    childrenDeletable(childrenDeletable)
  {}

  /// Marker of the elements' descriptors; one per kind of child.
  static PropertyObjectKey elementKey() { return &elementMarker; }

  /// The child that an element descriptor of this list stands for; null for an index out of range.
  ChildPtr childOf(const PropertyDescriptorPtr& elementDescriptor) const
  {
    if (elementDescriptor->fieldKey() >= children.size()) return ChildPtr();
    return children[elementDescriptor->fieldKey()];
  }

  /// The level of the list's elements (see the constructor).
  bool isListLevel(const PropertyDescriptorPtr& parentDescriptor) const
  {
    if (!listKey) return true;
    return parentDescriptor->isRootOfObject() || parentDescriptor->hasObjectKey(listKey);
  }

  std::vector<ChildPtr> children;     // owned, in order of adding

private:
  static inline char elementMarker = 0;   // only its address is used
  PropertyObjectKey listKey;          // not owned; a static marker
  bool childrenDeletable;
};

} // namespace ruk
