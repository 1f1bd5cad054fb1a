#pragma once

#include <string>

#include <boost/optional.hpp>
#include <rapidxml/rapidxml.hpp>

#include "rukutils/rukobj.hpp"
#include "sidekit/xml_document.hpp"
#include "sidekit/xml_node.hpp"

namespace ruk {

class XmlObject;
using XmlObjectPtr = boost::intrusive_ptr<XmlObject>;

/// Read access to an XML text as a tree. A text that does not parse (logged) gives an object over an
/// empty document, on which every lookup finds nothing.
class XmlObject : public RukObj
{
public:
  explicit XmlObject(const std::string& text);

  /// The parsed document, or null when it is empty.
  rapidxml::xml_document<>* documentNode() const;
  /// The root element; null for an empty document.
  XmlNodePtr rootNode() const;
  /// The root element's first child named `name`.
  XmlNodePtr child(const std::string& name) const;
  /// The first node named `name` in document order, searching the root element and the top-level
  /// nodes after it; an empty name finds the root element.
  XmlNodePtr findNode(const std::string& name) const;
  /// What findNode finds, followed by its following siblings of the same name.
  XmlNodeList findNodes(const std::string& name) const;

  /// The root element's typed children (see XmlNode); none for an empty document.
  boost::optional<std::string> childString(const std::string& name) const;
  boost::optional<int> childInt(const std::string& name) const;
  boost::optional<double> childDouble(const std::string& name) const;
  boost::optional<bool> childBool(const std::string& name) const;

  /// "/" and the name of every node from the topmost ancestor down to the node; the document itself
  /// contributes a "/" with its empty name, so an element A under the root R reads "//R/A".
  static std::string nodePath(rapidxml::xml_node<>* node);

private:
  XmlDocumentPtr document;    // owned (shared with the node handles); never null
};

} // namespace ruk
