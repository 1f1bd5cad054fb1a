/*
 * Copies the text into its own NUL-terminated buffer and refuses it when xmlNestingProblem reports
 * anything; otherwise it parses the buffer in place. Any refusal or parse error is logged and
 * leaves the tree empty.
 */
#include "sidekit/xml_document.hpp"

#include <cstring>

#include "rukutils/logger.hpp"
#include "sidekit/xml_nesting.hpp"

namespace ruk {

XmlDocument::XmlDocument(const std::string& text) :
  textBuffer(new char[text.size() + 1])
{
  std::memcpy(textBuffer.get(), text.c_str(), text.size() + 1);
  const std::string nestingProblem = xmlNestingProblem(textBuffer.get(), maxNestingDepth);
  if (!nestingProblem.empty()) {
    LOG(LOG_ERR_LVL, "XmlObject::XmlObject XML parse error: %s", nestingProblem.c_str());
    return;
  }
  try {
    document.parse<0>(textBuffer.get());
  }
  catch (const rapidxml::parse_error& e) {
    document.clear();
    LOG(LOG_ERR_LVL, "XmlObject::XmlObject XML parse error: %s", e.what());
  }
}


XmlDocument::~XmlDocument()
{
  document.clear();
}

} // namespace ruk
