/*
 * Turns a registry script into a tree of roots, keys and values, then applies that tree through
 * platform::Registry for registration or removal. Tokenize cuts the text into words that carry
 * their line numbers. Parser then walks those words with a cursor, recursing through ParseBlock
 * and ParseKey for nested braces, and writes the first fault into the caller's error string.
 * Registration creates each key and sets its values before its subkeys. Removal handles subkeys
 * first and deletes a key only after them. Both go on past failures and keep only the first code
 * through Note.
 */
#include "app/registrar.h"

#include <cstring>

namespace {

// ---- reading ----------------------------------------------------------------------------

struct Token {
  std::string strText;
  // Set for 'quoted' words, so a quoted '{' or 'val' is a plain name, never structure or a
  // keyword.
  bool bQuoted = false;
  // The line the word starts on, used in every "line N:" message.
  int nLine = 0;
};

std::string LineText(int nLine, const std::string& strWhat) { return "line " + std::to_string(nLine) + ": " + strWhat; }

// Folds only ASCII A to Z, so other bytes must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Tab, CR and LF are blanks, not control characters; DEL (0x7F) counts as one.
bool IsControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && !IsBlank(c)) || b == 0x7F;
}

// Words are separated by blanks; 'quoted text' may hold blanks, with '' for a quote. So a
// brace is structure only when it stands alone, and "{GUID}" is one word, as the format has it.
bool Tokenize(std::string_view text, std::vector<Token>& tokens, std::string& strError) {
  // Only '\n' advances the line count, so a lone '\r' keeps the line number.
  int nLine = 1;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++nLine;
      ++i;
      continue;
    }
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    Token token;
    token.nLine = nLine;
    if (c == '\'') {
      token.bQuoted = true;
      bool bClosed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\'') {
          // Two quotes in a row give one quote and the text goes on: 'it''s' reads as it's.
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            token.strText += '\'';
            ++i;
            continue;
          }
          ++i;
          bClosed = true;
          break;
        }
        // A line end leaves bClosed false, so quoted text cannot span lines and fails as a missing
        // closing quote.
        if (text[i] == '\r' || text[i] == '\n') break;
        if (IsControl(text[i])) {
          strError = LineText(nLine, "control character inside quoted text");
          return false;
        }
        token.strText += text[i];
      }
      if (!bClosed) {
        strError = LineText(nLine, "missing closing quote");
        return false;
      }
      // 'a'b is refused rather than read as two words.
      if (i < text.size() && !IsBlank(text[i])) {
        strError = LineText(nLine, "a blank must follow the closing quote of '" + token.strText + "'");
        return false;
      }
    } else {
      for (; i < text.size() && !IsBlank(text[i]); ++i) {
        if (text[i] == '\'') {
          strError = LineText(nLine, "unexpected quote inside the word '" + token.strText + "'");
          return false;
        }
        if (IsControl(text[i])) {
          strError = LineText(nLine, "unexpected control character");
          return false;
        }
        token.strText += text[i];
      }
    }
    tokens.push_back(token);
  }
  return true;
}

// Anything else gives nullptr, which ParseScript reports as an unknown root key.
HKEY RootFromName(std::string_view name) {
  if (EqualNoCase(name, "HKCR") || EqualNoCase(name, "HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
  if (EqualNoCase(name, "HKCU") || EqualNoCase(name, "HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
  if (EqualNoCase(name, "HKLM") || EqualNoCase(name, "HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
  return nullptr;
}

// Decimal, or hex after 0x; no sign. "0x" alone has size 2, stays decimal and fails at the 'x'.
bool ParseNumber(const std::string& strText, DWORD& dwOut) {
  unsigned long long value = 0;
  size_t i = 0;
  unsigned base = 10;
  if (strText.size() > 2 && strText[0] == '0' && (strText[1] == 'x' || strText[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i >= strText.size()) return false;
  for (; i < strText.size(); ++i) {
    const char c = strText[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * base + digit;
    // The check runs after each digit, so value never exceeds 0xFFFFFFFF*16+15 and cannot wrap:
    // "4294967295" passes, "0x100000000" fails on its last digit.
    if (value > 0xFFFFFFFFull) return false;
  }
  dwOut = static_cast<DWORD>(value);
  return true;
}

class Parser {
 public:
  Parser(const std::vector<Token>& tokens, std::string& strError) : m_tokens(tokens), m_strError(strError) {}

  bool ParseScript(SRegScript& script) {
    while (!AtEnd()) {
      const Token& token = Next();
      if (IsStructure(token)) return Fail(token.nLine, "unexpected '" + token.strText + "' where a root key belongs");
      SRegRoot root;
      root.hRoot = token.bQuoted ? nullptr : RootFromName(token.strText);
      if (root.hRoot == nullptr) return Fail(token.nLine, "unknown root key '" + token.strText + "' (HKCR, HKCU or HKLM)");
      root.strName = token.strText;
      if (AtEnd() || !IsWord(Peek(), "{")) return Fail(token.nLine, "'{' must follow the root key " + token.strText);
      // The '{' line is passed down so an unclosed brace is reported where it opened.
      const int nOpen = Next().nLine;
      if (!ParseBlock(root.keys, nullptr, nOpen)) return false;
      script.roots.push_back(std::move(root));
    }
    if (script.roots.empty()) return Fail(LastLine(), "the script names no root key");
    return true;
  }

 private:
  bool AtEnd() const { return m_nPos >= m_tokens.size(); }
  const Token& Peek() const { return m_tokens[m_nPos]; }
  const Token& Next() { return m_tokens[m_nPos++]; }
  int LastLine() const { return m_tokens.empty() ? 1 : m_tokens.back().nLine; }

  // Quoted words never match, whatever their text.
  static bool IsWord(const Token& token, const char* pszWord) {
    return !token.bQuoted && EqualNoCase(token.strText, pszWord);
  }
  static bool IsStructure(const Token& token) {
    return IsWord(token, "{") || IsWord(token, "}") || IsWord(token, "=");
  }

  // Always returns false, so callers can write return Fail(...).
  bool Fail(int nLine, const std::string& strWhat) {
    m_strError = LineText(nLine, strWhat);
    return false;
  }

  // The entries up to the '}' that closes the '{' on line nOpen. values is null at the top of
  // a root, where a value has no key to belong to.
  bool ParseBlock(std::vector<SRegKey>& keys, std::vector<SRegValue>* values, int nOpen) {
    // Ends only on a consumed '}' or a failure; any other word that is not 'val' is read as a key.
    for (;;) {
      if (AtEnd()) return Fail(nOpen, "the '{' here has no matching '}'");
      const Token& token = Peek();
      if (IsWord(token, "}")) {
        Next();
        return true;
      }
      if (IsWord(token, "val")) {
        Next();
        // token still refers into the unchanging token vector, so its line stays usable after
        // Next().
        if (values == nullptr) return Fail(token.nLine, "'val' outside a key");
        SRegValue value;
        if (AtEnd() || IsStructure(Peek())) return Fail(token.nLine, "'val' needs a value name");
        // Any non-structure word is taken, including a quoted '' whose empty text makes it the
        // key's default value.
        value.strName = Next().strText;
        if (AtEnd() || !IsWord(Peek(), "=")) return Fail(token.nLine, "'=' must follow the value name " + value.strName);
        Next();
        if (!ParseData(value, token.nLine)) return false;
        values->push_back(std::move(value));
        continue;
      }
      if (!ParseKey(keys)) return false;
    }
  }

  bool ParseKey(std::vector<SRegKey>& keys) {
    SRegKey key;
    key.nLine = Peek().nLine;
    // Next() in the increment consumes each flag; repeating a flag is allowed.
    for (; !AtEnd(); Next()) {
      if (IsWord(Peek(), "NoRemove")) {
        key.bNoRemove = true;
      } else if (IsWord(Peek(), "ForceRemove")) {
        key.bForceRemove = true;
      } else if (IsWord(Peek(), "Delete")) {
        return Fail(Peek().nLine, "the flag 'Delete' is not supported");
      } else {
        break;
      }
    }
    if (key.bNoRemove && key.bForceRemove) return Fail(key.nLine, "a key cannot be both NoRemove and ForceRemove");
    // ParseBlock calls here only with words left, so this fires when the flags were the last
    // words.
    if (AtEnd()) return Fail(key.nLine, "a key name must follow the flag");
    const Token& name = Next();
    if (IsStructure(name) || IsWord(name, "val")) return Fail(name.nLine, "a key name was expected, not '" + name.strText + "'");
    // A key is one level only, and nesting goes through braces; an empty name can only come from
    // ''.
    if (name.strText.empty() || name.strText.find('\\') != std::string::npos) {
      return Fail(name.nLine, "'" + name.strText + "' is no key name (empty, or holds a backslash)");
    }
    key.strName = name.strText;
    // "Name = s text" puts the default value first in key.values, ahead of any 'val' from its
    // block.
    if (!AtEnd() && IsWord(Peek(), "=")) {
      Next();
      SRegValue value;  // the default value
      if (!ParseData(value, name.nLine)) return false;
      key.values.push_back(std::move(value));
    }
    // Without braces the key has no subkeys and no further values.
    if (!AtEnd() && IsWord(Peek(), "{")) {
      const int nOpen = Next().nLine;
      if (!ParseBlock(key.subkeys, &key.values, nOpen)) return false;
    }
    keys.push_back(std::move(key));
    return true;
  }

  // "s text" or "d number", after the '='.
  bool ParseData(SRegValue& value, int nLine) {
    if (AtEnd()) return Fail(nLine, "a value type (s or d) must follow '='");
    const Token& type = Next();
    // The type word is matched without case, so S and D work too.
    const bool bText = IsWord(type, "s");
    if (!bText && !IsWord(type, "d")) return Fail(type.nLine, "unknown value type '" + type.strText + "' (s or d)");
    if (AtEnd() || IsStructure(Peek())) return Fail(type.nLine, "a value must follow the type " + type.strText);
    const Token& data = Next();
    if (bText) {
      value.dwType = REG_SZ;
      value.strText = data.strText;
    } else {
      value.dwType = REG_DWORD;
      if (!ParseNumber(data.strText, value.dwNumber)) {
        return Fail(data.nLine, "'" + data.strText + "' is no 32-bit number");
      }
    }
    return true;
  }

  // Held by reference: a Parser must not outlive the tokens or the error string.
  const std::vector<Token>& m_tokens;
  std::string& m_strError;
  // Index of the next unread word.
  size_t m_nPos = 0;
};

// ---- applying ---------------------------------------------------------------------------

// Keeps the first failure; later ones only show that more went wrong.
void Note(LONG& lFirst, LONG lResult) {
  if (lFirst == ERROR_SUCCESS && lResult != ERROR_SUCCESS) lFirst = lResult;
}

LONG SetValue(platform::Registry& registry, HKEY hKey, const SRegValue& value) {
  // An empty name becomes nullptr, which addresses the key's default value.
  const char* pszName = value.strName.empty() ? nullptr : value.strName.c_str();
  if (value.dwType == REG_DWORD) {
    BYTE data[sizeof(DWORD)];
    // The DWORD's bytes are passed as they sit in memory.
    std::memcpy(data, &value.dwNumber, sizeof data);
    return registry.SetValue(hKey, pszName, REG_DWORD, data, sizeof data);
  }
  return registry.SetValue(hKey, pszName, REG_SZ, reinterpret_cast<const BYTE*>(value.strText.c_str()),
                           static_cast<DWORD>(value.strText.size() + 1));
}

// Deletes a key and everything below it; a key that is not there is fine.
LONG DeleteTree(platform::Registry& registry, HKEY hParent, const std::string& strName) {
  HKEY hKey = nullptr;
  LONG lResult = registry.OpenKey(hParent, strName.c_str(), KEY_ALL_ACCESS, &hKey);
  if (lResult == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (lResult != ERROR_SUCCESS) return lResult;
  for (;;) {
    char szChild[256];
    DWORD dwSize = sizeof szChild;
    // Index 0 every time, because deleting a child moves the next one to the front.
    lResult = registry.EnumKey(hKey, 0, szChild, &dwSize);
    if (lResult == ERROR_NO_MORE_ITEMS) break;
    if (lResult == ERROR_SUCCESS) lResult = DeleteTree(registry, hKey, szChild);
    // On a failure the same child would come back at index 0, so the loop would never end.
    if (lResult != ERROR_SUCCESS) {  // the same child would come first again: stop here
      registry.CloseKey(hKey);
      return lResult;
    }
  }
  registry.CloseKey(hKey);
  // The key goes only after its children; a key already gone counts as success.
  lResult = registry.DeleteKey(hParent, strName.c_str());
  return lResult == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : lResult;
}

LONG RegisterKeys(platform::Registry& registry, HKEY hParent, const std::vector<SRegKey>& keys) {
  LONG lFirst = ERROR_SUCCESS;
  for (const SRegKey& key : keys) {
    // A failed delete is noted, and the key is still created.
    if (key.bForceRemove) Note(lFirst, DeleteTree(registry, hParent, key.strName));
    HKEY hKey = nullptr;
    const LONG lResult =
        registry.CreateKey(hParent, key.strName.c_str(), REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &hKey);
    // A key that cannot be created skips its values and its whole subtree.
    if (lResult != ERROR_SUCCESS) {
      Note(lFirst, lResult);
      continue;
    }
    for (const SRegValue& value : key.values) Note(lFirst, SetValue(registry, hKey, value));
    // Subkeys are made under the open handle before it is closed.
    Note(lFirst, RegisterKeys(registry, hKey, key.subkeys));
    registry.CloseKey(hKey);
  }
  return lFirst;
}

LONG UnregisterKeys(platform::Registry& registry, HKEY hParent, const std::vector<SRegKey>& keys) {
  LONG lFirst = ERROR_SUCCESS;
  for (const SRegKey& key : keys) {
    // ForceRemove takes the whole tree without looking at the flags below it.
    if (key.bForceRemove) {
      Note(lFirst, DeleteTree(registry, hParent, key.strName));
      continue;
    }
    HKEY hKey = nullptr;
    LONG lResult = registry.OpenKey(hParent, key.strName.c_str(), KEY_ALL_ACCESS, &hKey);
    if (lResult == ERROR_FILE_NOT_FOUND) continue;  // already gone, and all below it
    if (lResult != ERROR_SUCCESS) {
      Note(lFirst, lResult);
      continue;
    }
    // Subkeys go first, so the child check below sees what the script left behind.
    Note(lFirst, UnregisterKeys(registry, hKey, key.subkeys));
    bool bForeign = false;
    if (!key.bNoRemove) {
      char szChild[256];
      DWORD dwSize = sizeof szChild;
      // Only child keys are checked; values left in the key do not keep it.
      bForeign = registry.EnumKey(hKey, 0, szChild, &dwSize) != ERROR_NO_MORE_ITEMS;
    }
    registry.CloseKey(hKey);
    if (key.bNoRemove || bForeign) continue;  // kept: by the script's word, or for others' keys
    lResult = registry.DeleteKey(hParent, key.strName.c_str());
    // A key that vanished between the close and the delete is not a failure.
    if (lResult != ERROR_FILE_NOT_FOUND) Note(lFirst, lResult);
  }
  return lFirst;
}

}  // namespace

bool ParseRegScript(std::string_view text, SRegScript& script, std::string& strError) {
  // Cleared first so a failed parse leaves the script empty, even when it held roots before.
  script.roots.clear();
  std::vector<Token> tokens;
  if (!Tokenize(text, tokens, strError)) return false;
  Parser parser(tokens, strError);
  if (parser.ParseScript(script)) return true;
  // Drops roots read before the fault.
  script.roots.clear();
  return false;
}

LONG ApplyRegScript(const SRegScript& script, bool bRegister, platform::Registry& registry) {
  LONG lFirst = ERROR_SUCCESS;
  // Roots run in script order, each one even after an earlier root failed.
  for (const SRegRoot& root : script.roots) {
    Note(lFirst, bRegister ? RegisterKeys(registry, root.hRoot, root.keys)
                           : UnregisterKeys(registry, root.hRoot, root.keys));
  }
  return lFirst;
}

LONG UpdateRegistryFromScript(std::string_view text, bool bRegister, platform::Registry& registry,
                              std::string* pstrError) {
  SRegScript script;
  std::string strError;
  // The registry is touched only after the whole text has parsed.
  if (!ParseRegScript(text, script, strError)) {
    // The message is copied only when the caller asked for it.
    if (pstrError != nullptr) *pstrError = strError;
    return ERROR_INVALID_DATA;
  }
  return ApplyRegScript(script, bRegister, registry);
}
