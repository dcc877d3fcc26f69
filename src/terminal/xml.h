#pragma once

// The terminal's XML, read and written by hand: a scanner that finds elements by name the way
// the terminal's replies need (a general parser would match elements the scanners must skip),
// and the fixed form of the bodies written to it.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molarix::terminal {

// The schema namespace on the root element of every body written to the terminal.
inline constexpr std::string_view ISAPI_XMLNS = "https://molarix.example/isapi/ver20/XMLSchema";
// The first line of every XML body written to the terminal (a line feed follows it).
inline constexpr std::string_view XML_DECLARATION = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// `<element version="2.0" xmlns="...">`: the start tag of a body's root element.
std::string isapi_root(std::string_view element);

// The trimmed, unescaped content of the first element named `tag` (attributes allowed on its
// start tag, nested or not); the empty text for a self-closing one; nothing when missing.
std::optional<std::string> xml_tag(std::string_view text, std::string_view tag);

// Every element written "<tag>...</tag>" (start tag without attributes), start and end tags
// included, in order. Slices of `text`.
std::vector<std::string_view> xml_blocks(std::string_view text, std::string_view tag);

// The blanks a reader drops around an element's content; the terminal drops them too.
std::string_view xml_trim(std::string_view text);

// "&", "<", ">", the double quote and the apostrophe as their entities, and CR as "&#13;" (a
// reader turns a raw one into LF), so that a reader gets the text back exactly. Refused, with the
// reason, when the text holds what XML 1.0 cannot carry at all: a control character other than
// tab, LF and CR, U+FFFE, U+FFFF, or bytes that are not UTF-8.
std::expected<std::string, std::string> xml_escape(std::string_view text);

// "<tag>content</tag>" with `content` escaped; the refusal names the element.
std::expected<std::string, std::string> xml_element(std::string_view tag, std::string_view content);

// The elements one per line, in order; the first refused value refuses the lot.
using XmlElement = std::pair<std::string_view, std::string_view>;
std::expected<std::string, std::string> xml_elements(std::initializer_list<XmlElement> elements);

}  // namespace molarix::terminal
