/*
 * Wraps single rapidxml nodes in reference-counted handles for reading values, walking and
 * searching a parsed XmlDocument. Each handle holds the document pointer, so the tree, and the
 * text buffer its names and values point into, outlive every handle. Navigation goes through
 * handleOn, which turns a rapidxml pointer either into a new handle sharing the same document or
 * into an empty pointer, so callers test the result. Number and bool readers convert the node's
 * text without failing: text they cannot read gives 0, 0.0 or false. The child readers give none
 * only when the child is missing, apart from childBool.
 */
#include "sidekit/xml_node.hpp"

#include <climits>
#include <cstdlib>

#include "rukutils/string_utils.hpp"

namespace ruk {

XmlNode::XmlNode(rapidxml::xml_node<>* node, XmlDocumentPtr document) :
  node(node),
  document(std::move(document))
{}


int XmlNode::textToInt(const char* text)
{
  // what atoi reads, without its undefined behaviour for numbers out of range
  const long number = std::strtol(text, nullptr, 10);
  // The clamp matters where long is wider than int: "99999999999" gives INT_MAX. Where long is as
  // narrow as int, strtol itself stops at LONG_MAX. Text without digits gives 0, and "12abc" gives
  // 12.
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int>(number);
}


double XmlNode::textToDouble(const char* text)
{
  // atof gives 0.0 for text that starts with no number.
  return std::atof(text);
}


XmlNodePtr XmlNode::handleOn(rapidxml::xml_node<>* other) const
{
  // Each call makes a new handle, so two handles on one node are equal only by their node, not by
  // pointer.
  return other ? XmlNodePtr(new XmlNode(other, document)) : XmlNodePtr();
}

// MARK: values

std::string XmlNode::name() const
{
  return std::string(node->name(), node->name_size());
}


std::string XmlNode::stringValue() const
{
  return std::string(node->value(), node->value_size());
}


int XmlNode::intValue() const
{
  return textToInt(node->value());
}


double XmlNode::doubleValue() const
{
  return textToDouble(node->value());
}


bool XmlNode::boolValue() const
{
  // Case-insensitive, and any text other than "true" gives false.
  return toLower(stringValue()) == "true";
}

// MARK: navigation

XmlNodePtr XmlNode::child(const std::string& name) const
{
  return handleOn(node->first_node(name.c_str(), name.size()));
}


XmlNodePtr XmlNode::firstChild() const
{
  return handleOn(node->first_node());
}


XmlNodePtr XmlNode::nextSibling() const
{
  // A node without a parent, such as the document node, has no siblings, and rapidxml's sibling
  // lookup expects a parent.
  if (!node->parent()) return XmlNodePtr();
  return handleOn(node->next_sibling());
}


XmlNodePtr XmlNode::nextSibling(const std::string& name) const
{
  if (!node->parent()) return XmlNodePtr();
  return handleOn(node->next_sibling(name.c_str(), name.size()));
}


XmlNodePtr XmlNode::parent() const
{
  return handleOn(node->parent());
}


rapidxml::xml_attribute<>* XmlNode::attribute(const std::string& name) const
{
  return node->first_attribute(name.c_str(), name.size());
}

// MARK: searching

XmlNodePtr XmlNode::findNode(const std::string& name) const
{
  // A nameless node ends the search there, with its children unvisited.
  if (node->name_size() == 0) return XmlNodePtr();
  // An empty name matches any node, so findNode("") returns a handle on this very node. Otherwise
  // the search is depth first, this node before its children, and the first match wins.
  if (name.empty() || this->name() == name) return handleOn(node);
  for (XmlNodePtr child = firstChild(); child; child = child->nextSibling()) {
    XmlNodePtr found = child->findNode(name);
    if (found) return found;
  }
  return XmlNodePtr();
}


XmlNodeList XmlNode::findNodes(const std::string& name) const
{
  XmlNodeList found;
  collectNodes(name, found);
  return found;
}


void XmlNode::collectNodes(const std::string& name, XmlNodeList& found) const
{
  if (node->name_size() == 0) return;
  // Same order as findNode: each node comes before its descendants, and siblings follow in
  // document order.
  if (name.empty() || this->name() == name) found.push_back(handleOn(node));
  for (XmlNodePtr child = firstChild(); child; child = child->nextSibling()) {
    child->collectNodes(name, found);
  }
}

// MARK: typed children

boost::optional<std::string> XmlNode::childString(const std::string& name) const
{
  XmlNodePtr found = child(name);
  if (!found) return boost::none;
  return found->stringValue();
}


boost::optional<int> XmlNode::childInt(const std::string& name) const
{
  XmlNodePtr found = child(name);
  if (!found) return boost::none;
  return found->intValue();
}


boost::optional<double> XmlNode::childDouble(const std::string& name) const
{
  XmlNodePtr found = child(name);
  if (!found) return boost::none;
  return found->doubleValue();
}


boost::optional<bool> XmlNode::childBool(const std::string& name) const
{
  XmlNodePtr found = child(name);
  if (!found) return boost::none;
  // Stricter than boolValue: any text other than true or false, in any case, gives none, where
  // boolValue would give false.
  const std::string text = toLower(found->stringValue());
  if (text == "true") return true;
  if (text == "false") return false;
  return boost::none;
}

} // namespace ruk
