#pragma once

#include <memory>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include "rukutils/rukobj.hpp"

namespace ruk {

class XmlDocument;
using XmlDocumentPtr = boost::intrusive_ptr<XmlDocument>;

/// An XML text and its parsed tree. The parser works in place in the document's own copy of the
/// text, so the copy lives exactly as long as the tree. A text that does not parse leaves an empty
/// document.
class XmlDocument : public RukObj
{
public:
  /// Deeper nesting is refused before parsing: the parser recurses once per level.
  static constexpr size_t maxNestingDepth = 64;

  explicit XmlDocument(const std::string& text);
  ~XmlDocument() override;

  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  /// The parsed tree; empty (no node) when the text did not parse.
  rapidxml::xml_document<>& tree() { return document; }

private:
  std::unique_ptr<char[]> textBuffer;   // owned; the text and its NUL, changed in place by the parser
  rapidxml::xml_document<> document;    // embedded; its nodes point into textBuffer
};

} // namespace ruk
