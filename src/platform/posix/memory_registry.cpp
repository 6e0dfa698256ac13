/*
 * Keeps a registry tree in memory and answers Windows-style key and value calls on it, each
 * returning a Windows error code. Every public call takes m_mutex and then works through Resolve,
 * Start, Use and Track, which expect the lock to be held already. A handle maps to a shared Node
 * and the access it was opened with, so a key removed from the tree stays alive while a handle
 * points at it, and that handle then fails with ERROR_KEY_DELETED. Names of keys and values are
 * matched without ASCII case.
 */
#include "platform/posix/memory_registry.h"

#include <cstring>
#include <iterator>

namespace platform {

// One key: its subkeys and its values, both in maps keyed by the lower-cased name.
struct MemoryRegistry::Node {
  struct Value {
    DWORD type = REG_NONE;
    std::string bytes;
  };
  std::string name;  // as first written
  bool isVolatile = false;
  // Set once the key is removed from the tree, so handles that still point at it are refused by
  // Resolve.
  bool deleted = false;
  // Keyed by the name in ASCII lower case: lookups ignore case, enumeration is in name order.
  std::map<std::string, std::shared_ptr<Node>> children;
  // Keyed by the lower-cased value name; a null name becomes the empty key, the same as "".
  std::map<std::string, Value> values;
};

namespace {

using Node = MemoryRegistry::Node;

// Only A to Z are folded, so bytes outside ASCII must match exactly.
std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "a\b\c" into its parts; NULL and "" give none, an empty part is no name.
bool SplitPath(const char* path, std::vector<std::string>* parts) {
  // A doubled or trailing backslash returns false ("a\\\\b" gives the parts "a" and "" and stops),
  // which callers report as ERROR_INVALID_NAME.
  parts->clear();
  if (path == nullptr || *path == '\0') return true;
  const std::string text = path;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\\', start);
    parts->push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (parts->back().empty()) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::shared_ptr<Node> Child(const Node& node, const std::string& name) {
  const auto it = node.children.find(Lower(name.c_str()));
  return it == node.children.end() ? nullptr : it->second;
}

// A key that is gone leaves its handles dead, however deep below the removed key they point.
void MarkDeleted(Node& node) {
  node.deleted = true;
  for (auto& entry : node.children) MarkDeleted(*entry.second);
}

// A volatile key is removed whole, with its subtree marked deleted. CreateKey makes every new key
// below a volatile one volatile too, so only non-volatile keys need to be searched further down.
void DropVolatile(Node& node) {
  for (auto it = node.children.begin(); it != node.children.end();) {
    if (it->second->isVolatile) {
      MarkDeleted(*it->second);
      it = node.children.erase(it);
    } else {
      DropVolatile(*it->second);
      ++it;
    }
  }
}

// Only these three predefined keys resolve without a handle. Anything else must be a value that
// Track handed out.
int RootIndex(HKEY key) {
  if (key == HKEY_CLASSES_ROOT) return 0;
  if (key == HKEY_CURRENT_USER) return 1;
  if (key == HKEY_LOCAL_MACHINE) return 2;
  return -1;
}

}  // namespace

MemoryRegistry::MemoryRegistry() {
  for (auto& root : m_roots) root = std::make_shared<Node>();
}

MemoryRegistry::~MemoryRegistry() = default;

// The predefined roots get every access bit; any other key gets the access it was opened or
// created with.
LONG MemoryRegistry::Resolve(HKEY key, std::shared_ptr<Node>* node, DWORD* access) {
  const int root = RootIndex(key);
  if (root >= 0) {
    *node = m_roots[root];
    *access = 0xFFFFFFFFu;
    return ERROR_SUCCESS;
  }
  const auto it = m_handles.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == m_handles.end()) return ERROR_INVALID_HANDLE;
  if (it->second.node->deleted) return ERROR_KEY_DELETED;
  *node = it->second.node;
  *access = it->second.access;
  return ERROR_SUCCESS;
}

LONG MemoryRegistry::Start(HKEY parent, const char* path, std::shared_ptr<Node>* node, DWORD* access,
                           std::vector<std::string>* parts) {
  const LONG result = Resolve(parent, node, access);
  if (result != ERROR_SUCCESS) return result;
  return SplitPath(path, parts) ? ERROR_SUCCESS : ERROR_INVALID_NAME;
}

// Succeeds when any bit of right is in the handle's access.
LONG MemoryRegistry::Use(HKEY key, DWORD right, std::shared_ptr<Node>* node) {
  DWORD access = 0;
  const LONG result = Resolve(key, node, &access);
  if (result != ERROR_SUCCESS) return result;
  return (access & right) != 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Handles are counted up in steps of 4, and each open gets a new entry, even when the same key is
// opened twice.
LONG MemoryRegistry::Track(const std::shared_ptr<Node>& node, DWORD access, HKEY* out) {
  const std::uintptr_t handle = m_nextHandle;
  m_nextHandle += 4;
  m_handles[handle] = Handle{node, access};
  *out = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

LONG MemoryRegistry::OpenKey(HKEY parent, const char* path, DWORD access, HKEY* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::shared_ptr<Node> node;
  DWORD parentAccess = 0;
  std::vector<std::string> parts;
  const LONG result = Start(parent, path, &node, &parentAccess, &parts);
  if (result != ERROR_SUCCESS) return result;
  // An empty path leaves node at the parent, so the call returns a second handle to the parent key
  // itself.
  for (const std::string& part : parts) {
    node = Child(*node, part);
    if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  }
  return Track(node, access, out);
}

LONG MemoryRegistry::CreateKey(HKEY parent, const char* path, DWORD options, DWORD access, HKEY* out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  // REG_OPTION_VOLATILE is the only option accepted.
  if ((options & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) != 0) return ERROR_INVALID_PARAMETER;
  const bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::shared_ptr<Node> node;
  DWORD parentAccess = 0;
  std::vector<std::string> parts;
  const LONG result = Start(parent, path, &node, &parentAccess, &parts);
  if (result != ERROR_SUCCESS) return result;
  for (const std::string& part : parts) {
    std::shared_ptr<Node> child = Child(*node, part);
    if (child == nullptr) {
      // The parent handle's access is checked at every level that has to be created. Levels that
      // already exist are walked through without this check.
      if ((parentAccess & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      // A volatile key can only hold volatile keys, so LogOff can drop a volatile subtree whole.
      if (node->isVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      child = std::make_shared<Node>();
      child->name = part;
      child->isVolatile = wantVolatile;
      node->children[Lower(part.c_str())] = child;
    }
    node = child;  // a key that is there keeps its kind
  }
  return Track(node, access, out);
}

LONG MemoryRegistry::QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::shared_ptr<Node> node;
  const LONG result = Use(key, KEY_QUERY_VALUE, &node);
  if (result != ERROR_SUCCESS) return result;
  // A null data pointer asks only for the type and the size. A non-null one needs size to say how
  // big its buffer is.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  const auto it = node->values.find(Lower(name));
  if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
  const Node::Value& value = it->second;
  const auto length = static_cast<DWORD>(value.bytes.size());
  if (type != nullptr) *type = value.type;
  if (data == nullptr) {
    if (size != nullptr) *size = length;
    return ERROR_SUCCESS;
  }
  // For example, a 6-byte value asked for with *size 4 sets *size to 6, returns ERROR_MORE_DATA
  // and copies nothing.
  if (*size < length) {
    *size = length;
    return ERROR_MORE_DATA;
  }
  if (length != 0) std::memcpy(data, value.bytes.data(), length);
  *size = length;
  return ERROR_SUCCESS;
}

LONG MemoryRegistry::SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::shared_ptr<Node> node;
  const LONG result = Use(key, KEY_SET_VALUE, &node);
  if (result != ERROR_SUCCESS) return result;
  // A null data pointer with size 0 stores an empty value of the given type.
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  Node::Value& value = node->values[Lower(name)];
  value.type = type;
  value.bytes.assign(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
  return ERROR_SUCCESS;
}

LONG MemoryRegistry::EnumKey(HKEY key, DWORD index, char* name, DWORD* size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::shared_ptr<Node> node;
  const LONG result = Use(key, KEY_ENUMERATE_SUB_KEYS, &node);
  if (result != ERROR_SUCCESS) return result;
  if (name == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
  // The index counts subkeys in lower-case name order, so indices move when a key is added or
  // deleted between calls. advance walks the map from the start, one step per index.
  if (index >= node->children.size()) return ERROR_NO_MORE_ITEMS;
  auto it = node->children.begin();
  std::advance(it, index);
  const std::string& display = it->second->name;
  // A name is returned as first written. For "Ports", *size 5 returns 6 with ERROR_MORE_DATA;
  // *size 6 copies it and sets *size to 5, the terminator not counted.
  if (display.size() + 1 > *size) {
    *size = static_cast<DWORD>(display.size() + 1);  // the buffer it takes, terminator included
    return ERROR_MORE_DATA;
  }
  std::memcpy(name, display.c_str(), display.size() + 1);
  *size = static_cast<DWORD>(display.size());
  return ERROR_SUCCESS;
}

LONG MemoryRegistry::DeleteKey(HKEY parent, const char* path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::shared_ptr<Node> node;
  DWORD access = 0;
  std::vector<std::string> parts;
  const LONG result = Start(parent, path, &node, &access, &parts);
  if (result != ERROR_SUCCESS) return result;
  // An empty path would name the parent key itself, and this call does not remove that.
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Node> holder;
  for (const std::string& part : parts) {
    // holder ends as the parent of the last part, the map the key is erased from.
    holder = node;
    node = Child(*node, part);
    if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  }
  if (!node->children.empty()) return ERROR_ACCESS_DENIED;  // as Windows: subkeys first
  holder->children.erase(Lower(parts.back().c_str()));
  // Marking after the erase turns every open handle to this key into ERROR_KEY_DELETED.
  MarkDeleted(*node);
  return ERROR_SUCCESS;
}

LONG MemoryRegistry::CloseKey(HKEY key) {
  if (RootIndex(key) >= 0) return ERROR_SUCCESS;  // predefined keys are never really open
  std::lock_guard<std::mutex> lock(m_mutex);
  // Closing the same handle twice returns ERROR_INVALID_HANDLE the second time.
  return m_handles.erase(reinterpret_cast<std::uintptr_t>(key)) == 0 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

// Removes every volatile key under all three roots and leaves handles to them dead.
void MemoryRegistry::LogOff() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& root : m_roots) DropVolatile(*root);
}

Registry& RealRegistry() {
  // One registry for the process, built on the first call and kept until exit.
  static MemoryRegistry registry;
  return registry;
}

}  // namespace platform
