#pragma once

#include <list>
#include <string>

#include <boost/optional.hpp>
#include <rapidxml/rapidxml.hpp>

#include "rukutils/rukobj.hpp"
#include "sidekit/xml_document.hpp"

namespace ruk {

class XmlNode;
using XmlNodePtr = boost::intrusive_ptr<XmlNode>;
using XmlNodeList = std::list<XmlNodePtr>;

/// A handle on one node of a parsed XML document; it keeps the document alive. Names and texts are
/// compared byte for byte.
class XmlNode : public RukObj
{
public:
  XmlNode(rapidxml::xml_node<>* node, XmlDocumentPtr document);

  /// Empty for the document itself and for text nodes.
  std::string name() const;
  /// The node's text; empty when it has none.
  std::string stringValue() const;
  /// The text as a decimal integer; 0 when it is empty or not a number.
  int intValue() const;
  double doubleValue() const;
  /// True exactly when the text is "true" in any mix of case.
  bool boolValue() const;

  /// The first child element named `name`, or null.
  XmlNodePtr child(const std::string& name) const;
  /// The first child node of any kind (text nodes included), or null.
  XmlNodePtr firstChild() const;
  /// The next sibling of any kind, or null; null as well for the document, which has no siblings.
  XmlNodePtr nextSibling() const;
  XmlNodePtr nextSibling(const std::string& name) const;
  /// The parent, or null; the root element's parent is the document (a node with an empty name).
  XmlNodePtr parent() const;
  /// The first attribute of that name, or null; it belongs to the document.
  rapidxml::xml_attribute<>* attribute(const std::string& name) const;

  /// Depth first in document order, this node included; a node without a name (the document, a text
  /// node) ends the search there. An empty name matches any named node.
  XmlNodePtr findNode(const std::string& name) const;
  /// Every match of the same walk, in document order.
  XmlNodeList findNodes(const std::string& name) const;

  /// None without such a child; otherwise the child's text, converted like the value getters. The
  /// boolean is none for a text that is neither "true" nor "false" (in any case).
  boost::optional<std::string> childString(const std::string& name) const;
  boost::optional<int> childInt(const std::string& name) const;
  boost::optional<double> childDouble(const std::string& name) const;
  boost::optional<bool> childBool(const std::string& name) const;

  rapidxml::xml_node<>* rawNode() const { return node; }

  /// The text conversions of the value getters, for other XML texts.
  static int textToInt(const char* text);
  static double textToDouble(const char* text);

private:
  XmlNodePtr handleOn(rapidxml::xml_node<>* other) const;
  void collectNodes(const std::string& name, XmlNodeList& found) const;

  rapidxml::xml_node<>* node;     // not owned; lives in the document
  XmlDocumentPtr document;        // keeps the node's memory alive
};

} // namespace ruk
