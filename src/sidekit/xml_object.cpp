/*
 * Wraps one parsed XML text and answers lookups relative to its root element. The object holds an
 * XmlDocument that every XmlNode it hands out shares, so a node handle keeps the tree alive after
 * the object is gone. Each lookup starts at rootNode, which is null when the tree has no first
 * node, and the typed child getters forward to the root's XmlNode. findNode also searches the
 * top-level siblings after the root, while findNodes only extends its first match along that
 * match's own siblings.
 */
#include "sidekit/xml_object.hpp"

namespace ruk {

XmlObject::XmlObject(const std::string& text) :
  document(new XmlDocument(text))
{}


rapidxml::xml_document<>* XmlObject::documentNode() const
{
  rapidxml::xml_document<>& tree = document->tree();
  // A tree without a first node counts as no document, so callers test a pointer rather than
  // inspect an empty tree.
  return tree.first_node() ? &tree : nullptr;
}


XmlNodePtr XmlObject::rootNode() const
{
  rapidxml::xml_document<>* tree = documentNode();
  if (!tree) return XmlNodePtr();
  return XmlNodePtr(new XmlNode(tree->first_node(), document));
}


XmlNodePtr XmlObject::child(const std::string& name) const
{
  XmlNodePtr root = rootNode();
  return root ? root->child(name) : XmlNodePtr();
}


XmlNodePtr XmlObject::findNode(const std::string& name) const
{
  for (XmlNodePtr node = rootNode(); node; node = node->nextSibling()) {
    if (node->name() == name) return node;
    XmlNodePtr found = node->findNode(name);
    if (found) return found;
  }
  return XmlNodePtr();
}


XmlNodeList XmlObject::findNodes(const std::string& name) const
{
  XmlNodeList found;
  // Deeper matches are never collected: only same-named siblings of the first match are.
  for (XmlNodePtr node = findNode(name); node; node = node->nextSibling(name)) {
    found.push_back(node);
  }
  return found;
}


boost::optional<std::string> XmlObject::childString(const std::string& name) const
{
  XmlNodePtr root = rootNode();
  return root ? root->childString(name) : boost::none;
}


boost::optional<int> XmlObject::childInt(const std::string& name) const
{
  XmlNodePtr root = rootNode();
  return root ? root->childInt(name) : boost::none;
}


boost::optional<double> XmlObject::childDouble(const std::string& name) const
{
  XmlNodePtr root = rootNode();
  return root ? root->childDouble(name) : boost::none;
}


boost::optional<bool> XmlObject::childBool(const std::string& name) const
{
  XmlNodePtr root = rootNode();
  return root ? root->childBool(name) : boost::none;
}


std::string XmlObject::nodePath(rapidxml::xml_node<>* node)
{
  std::string path;
  // Each ancestor is prepended, so the path reads top down; a null node skips the loop and gives
  // an empty path.
  for (; node; node = node->parent()) {
    path = "/" + std::string(node->name(), node->name_size()) + path;
  }
  return path;
}

} // namespace ruk
