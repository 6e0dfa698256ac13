/*
 * Stands in for the registry calls of the discovery code, over an in-memory tree of keys rooted at
 * HKEY_LOCAL_MACHINE. Tests build the tree with the chainable Key, Value and DenyOpen, which
 * create any missing keys along the path. The code under test then opens keys, receiving integer
 * handles mapped to tree nodes, and reads string values, enumerates subkeys and closes the
 * handles. Each path opened is recorded for WasOpened, writes are counted and refused, and closes
 * of unknown handles are counted. Key and value names match without regard to case.
 */
#include "ports/fake_registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace {

// Compares without regard to case. Casting to unsigned char keeps tolower defined for bytes above
// 127.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits on backslashes and drops empty parts, so a leading, doubled or trailing backslash adds no
// part.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream stream(path);
  std::string part;
  while (std::getline(stream, part, '\\')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Any of these access bits counts as a request to write, and OpenKey refuses it.
constexpr DWORD kWriteRights = 0x0002 | 0x0004 | 0x0020 | 0x00010000 | 0x00040000 | 0x00080000;

}  // namespace

// Walks the path one part at a time. With bCreate, a missing child is appended and the walk
// continues from it, so building Enum then USBPORTS on an empty tree adds two nodes. Without
// bCreate, the first miss returns null. An empty path returns the starting node.
FakeRegistry::Node* FakeRegistry::Find(Node* from, const std::string& path, bool bCreate) {
  Node* node = from;
  for (const std::string& part : Split(path)) {
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const std::unique_ptr<Node>& child) { return SameName(child->name, part); });
    if (it != node->children.end()) {
      node = it->get();
      continue;
    }
    if (!bCreate) return nullptr;
    auto child = std::make_unique<Node>();
    child->name = part;
    child->parent = node;
    node->children.push_back(std::move(child));
    node = node->children.back().get();
  }
  return node;
}

// HKEY_LOCAL_MACHINE maps to the root without being opened. Any other handle must be one OpenKey
// issued and CloseKey has not yet removed.
FakeRegistry::Node* FakeRegistry::FromHandle(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return &m_root;
  auto it = m_handles.find(reinterpret_cast<std::uintptr_t>(key));
  return it == m_handles.end() ? nullptr : it->second;
}

// Joins names from the node up to, but not including, the root, keeping their stored case. The
// root gives an empty path.
std::string FakeRegistry::PathOf(const Node* node) {
  std::string path;
  for (; node != nullptr && node->parent != nullptr; node = node->parent) {
    path = path.empty() ? node->name : node->name + "\\" + path;
  }
  return path;
}

FakeRegistry& FakeRegistry::Key(const std::string& path) {
  Find(&m_root, path, true);
  return *this;
}

// Values are appended, so a repeated name adds a second value. QueryValue never reaches it,
// because it returns the first match.
FakeRegistry& FakeRegistry::Value(const std::string& path, const std::string& name, const std::string& bytes) {
  Find(&m_root, path, true)->values.emplace_back(name, bytes);
  return *this;
}

FakeRegistry& FakeRegistry::DenyOpen(const std::string& path) {
  Find(&m_root, path, true)->bDenyOpen = true;
  return *this;
}

bool FakeRegistry::WasOpened(const std::string& path) const {
  return std::any_of(m_opened.begin(), m_opened.end(), [&](const std::string& opened) { return SameName(opened, path); });
}

// Checks run in this order: unknown parent, write rights, missing key, then a key marked by
// DenyOpen. Only a success issues a handle and records the path.
LONG FakeRegistry::OpenKey(HKEY parent, const char* path, DWORD access, HKEY* out) {
  Node* from = FromHandle(parent);
  if (from == nullptr) return ERROR_INVALID_HANDLE;
  // The walk only reads: asking for more than that is a fault the test should see.
  if ((access & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  Node* node = Find(from, path, false);
  if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  if (node->bDenyOpen) return ERROR_ACCESS_DENIED;
  // Handles step by 4 from a counter that only grows, so a closed handle is not issued again and
  // stays unknown.
  const std::uintptr_t handle = m_nextHandle;
  m_nextHandle += 4;
  m_handles[handle] = node;
  m_opened.push_back(PathOf(node));
  *out = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

// Writes are only counted and refused, so a test can tell whether the code under test tried one.
LONG FakeRegistry::CreateKey(HKEY, const char*, DWORD, DWORD, HKEY*) {
  ++m_writes;
  return ERROR_ACCESS_DENIED;
}

LONG FakeRegistry::SetValue(HKEY, const char*, DWORD, const BYTE*, DWORD) {
  ++m_writes;
  return ERROR_ACCESS_DENIED;
}

LONG FakeRegistry::DeleteKey(HKEY, const char*) {
  ++m_writes;
  return ERROR_ACCESS_DENIED;
}

// Every value reports REG_SZ, with its bytes exactly as stored. If the buffer is too small, the
// needed size is written back with ERROR_MORE_DATA. For example, a 5-byte value against a size of
// 4 returns 5 and leaves the buffer untouched.
LONG FakeRegistry::QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  Node* node = FromHandle(key);
  if (node == nullptr) return ERROR_INVALID_HANDLE;
  auto it = std::find_if(node->values.begin(), node->values.end(),
                         [&](const auto& value) { return SameName(value.first, name); });
  if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = REG_SZ;
  const std::string& bytes = it->second;
  if (bytes.size() > *size) {
    *size = static_cast<DWORD>(bytes.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  *size = static_cast<DWORD>(bytes.size());
  return ERROR_SUCCESS;
}

// Subkeys are enumerated in the order they were created.
LONG FakeRegistry::EnumKey(HKEY key, DWORD index, char* name, DWORD* size) {
  Node* node = FromHandle(key);
  if (node == nullptr) return ERROR_INVALID_HANDLE;
  if (index >= node->children.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& child = node->children[index]->name;
  // RegEnumKeyExA: the size counts characters and must leave room for the terminator.
  if (child.size() + 1 > *size) return ERROR_MORE_DATA;
  std::memcpy(name, child.c_str(), child.size() + 1);
  *size = static_cast<DWORD>(child.size());
  return ERROR_SUCCESS;
}

// Closing HKEY_LOCAL_MACHINE, or a handle already closed or never issued, counts as a bad close.
LONG FakeRegistry::CloseKey(HKEY key) {
  if (m_handles.erase(reinterpret_cast<std::uintptr_t>(key)) == 0) {
    ++m_badCloses;
    return ERROR_INVALID_HANDLE;
  }
  return ERROR_SUCCESS;
}
