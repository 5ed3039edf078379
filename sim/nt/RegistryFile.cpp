// The registry's state file.
//
// A text file, one record per line, that keeps every non-volatile key and every value with its
// type and exact bytes:
//
//   orlanx-registry 1
//   key \Registry\Machine\SOFTWARE\Example
//   value 4 05000000 BufSize2
//   value 1 4f004b000000 Greeting
//   value 3 -
//
// The first line names the format and its version. "key <path>" starts a key (parents come
// before their children, and every key is listed, so empty keys survive); the "value" lines after
// it belong to it: "value <type> <data> <name>" with the type as a decimal number, the data as
// lowercase hex pairs ("-" when empty) and the name as the rest of the line after one space (an
// empty name is the key's default value). Paths and names are UTF-8; a byte below 0x20, 0x7f and
// '%' are written as %XX, so a line never breaks inside a name. Empty lines and lines starting
// with '#' are ignored. Time stamps are not kept.
#include <fstream>
#include <sstream>

#include "sim/nt/Registry.h"

namespace sim::nt {
namespace {

constexpr const char* kHeader = "orlanx-registry 1";
constexpr const char* kHexDigits = "0123456789abcdef";

// UTF-16 to UTF-8; an unpaired surrogate is kept as its own 3-byte sequence so that any name
// survives the round trip.
std::string EncodeUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool DecodeUtf8(const std::string& text, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return false;
    uint32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    i += static_cast<size_t>(extra) + 1;
    if (c >= 0x10000) {
      out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

std::string Escape(const std::u16string& text) {
  std::string out;
  for (char c : EncodeUtf8(text)) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F || c == '%') {
      out += '%';
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& text, std::u16string* out) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return DecodeUtf8(bytes, out);
}

std::string Hex(const std::vector<uint8_t>& data) {
  if (data.empty()) return "-";
  std::string out;
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* data) {
  data->clear();
  if (text == "-") return true;
  if (text.empty() || text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    data->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

void WriteKey(const RegistryKey& key, const std::u16string& path, std::ostringstream& out) {
  if (key.isVolatile) return;
  out << "key " << Escape(path) << '\n';
  for (const auto& value : key.values) {
    out << "value " << value.type << ' ' << Hex(value.data) << ' ' << Escape(value.name) << '\n';
  }
  for (const auto& [folded, child] : key.children) WriteKey(*child, path + u"\\" + child->name, out);
}

// "value <type> <data> <name>": the name may be empty and may contain spaces.
bool ParseValueLine(const std::string& line, RegistryValue* value) {
  const size_t typeEnd = line.find(' ', 6);
  if (typeEnd == std::string::npos || typeEnd == 6) return false;
  const std::string typeText = line.substr(6, typeEnd - 6);
  if (typeText.find_first_not_of("0123456789") != std::string::npos || typeText.size() > 10) return false;
  const unsigned long long type = std::stoull(typeText);
  if (type > 0xFFFFFFFFull) return false;
  value->type = static_cast<ULONG>(type);
  const size_t dataEnd = line.find(' ', typeEnd + 1);
  const std::string dataText = line.substr(typeEnd + 1, dataEnd == std::string::npos ? std::string::npos : dataEnd - typeEnd - 1);
  if (!ParseHex(dataText, &value->data)) return false;
  const std::string nameText = dataEnd == std::string::npos ? std::string() : line.substr(dataEnd + 1);
  return Unescape(nameText, &value->name);
}

bool Fail(std::string* error, size_t lineNumber, const std::string& what) {
  if (error != nullptr) *error = "registry state line " + std::to_string(lineNumber) + ": " + what;
  return false;
}

void MarkDeleted(const RegistryKeyPtr& key) {
  key->deleted = true;
  for (auto& [folded, child] : key->children) MarkDeleted(child);
}

}  // namespace

std::string Registry::Serialize() const {
  std::ostringstream out;
  out << kHeader << '\n';
  WriteKey(*root_, u"\\" + root_->name, out);
  return out.str();
}

bool Registry::Deserialize(const std::string& text, std::string* error) {
  // Built aside and swapped in only when the whole file parsed.
  Registry fresh(world_);
  fresh.root_->children.clear();
  std::istringstream in(text);
  std::string line;
  size_t lineNumber = 0;
  RegistryKeyPtr current;
  bool sawHeader = false;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!sawHeader) {
      if (line != kHeader) return Fail(error, lineNumber, "not a registry state file");
      sawHeader = true;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("key ", 0) == 0) {
      std::u16string path;
      if (!Unescape(line.substr(4), &path)) return Fail(error, lineNumber, "bad key path");
      current = fresh.CreatePath(path);
      if (current == nullptr) return Fail(error, lineNumber, "bad key path");
    } else if (line.rfind("value ", 0) == 0) {
      RegistryValue value;
      if (current == nullptr) return Fail(error, lineNumber, "value before any key");
      if (!ParseValueLine(line, &value)) return Fail(error, lineNumber, "bad value line");
      fresh.SetValue(*current, value.name, value.type, value.data.data(), value.data.size());
    } else {
      return Fail(error, lineNumber, "unknown record");
    }
  }
  if (!sawHeader) return Fail(error, 1, "empty file");
  MarkDeleted(root_);  // handles still open on the old tree now see deleted keys
  root_ = fresh.root_;
  CreateStandardKeys();
  return true;
}

bool Registry::SaveToFile(const std::string& file, std::string* error) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << Serialize();
  out.close();
  if (!out) {
    if (error != nullptr) *error = "cannot write " + file;
    return false;
  }
  return true;
}

bool Registry::LoadFromFile(const std::string& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read " + file;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Deserialize(text.str(), error);
}

}  // namespace sim::nt
