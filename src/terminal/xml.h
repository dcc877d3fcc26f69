#pragma once

// The terminal's XML, read and written by hand: a scanner that finds elements by name the way
// the terminal's replies need (a general parser would match elements the scanners must skip),
// and the fixed form of the bodies written to it.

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

// "&", "<", ">", the double quote and the apostrophe as their entities.
std::string xml_escape(std::string_view text);

// "<tag>content</tag>" with `content` escaped.
std::string xml_element(std::string_view tag, std::string_view content);

}  // namespace molarix::terminal
