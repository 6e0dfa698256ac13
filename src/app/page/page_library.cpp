// The libmicrohttpd functions the page calls, defined here as forwarders to the library that
// LoadPageLibrary opened. Only the header is compiled against: the program names no HTTP library
// among its needs, and the loader resolves nothing of it until the page is started.
#include "app/page/page_library.h"

#include <dlfcn.h>
#include <microhttpd.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace {

// Every function the page calls, but MHD_start_daemon: being variadic, it forwards through the
// va_list form. A call added to the page needs its line here.
#define NORQ_PAGE_FUNCTIONS(X)                                                                   \
  X(MHD_start_daemon_va) X(MHD_stop_daemon) X(MHD_create_response_from_buffer)                   \
  X(MHD_create_response_from_callback) X(MHD_add_response_header) X(MHD_destroy_response)        \
  X(MHD_queue_response) X(MHD_suspend_connection) X(MHD_resume_connection)                      \
  X(MHD_get_connection_info)

struct Functions {
#define NORQ_POINTER(name) decltype(&::name) name = nullptr;
  NORQ_PAGE_FUNCTIONS(NORQ_POINTER)
#undef NORQ_POINTER
};

Functions g_functions;
std::once_flag g_once;
std::string g_error;

void Load() {
  // Tests point this at a library that does not exist, to see the message a machine without it
  // gives.
  const char* override = std::getenv("NORQ_TEST_HTTP_LIBRARY");
  const std::string soname = override && *override ? override : NORQ_MICROHTTPD_SONAME;
  void* library = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    g_error = "cannot serve the page: the HTTP library " + soname + " cannot be loaded (" +
              (why ? why : "not found") + "); install the package " NORQ_MICROHTTPD_PACKAGE;
    return;
  }
  Functions found;
  bool complete = true;
#define NORQ_RESOLVE(name)                                                     \
  found.name = reinterpret_cast<decltype(found.name)>(dlsym(library, #name));  \
  if (!found.name) {                                                           \
    if (complete) g_error = "cannot serve the page: " + soname + " has no " #name; \
    complete = false;                                                          \
  }
  NORQ_PAGE_FUNCTIONS(NORQ_RESOLVE)
#undef NORQ_RESOLVE
  if (!complete) {
    dlclose(library);
    return;
  }
  g_functions = found;  // the library stays loaded until the program ends
}

}  // namespace

bool LoadPageLibrary(std::string* error) {
  std::call_once(g_once, Load);
  if (!g_error.empty()) {
    *error = g_error;
    return false;
  }
  return true;
}

// Called only after LoadPageLibrary has succeeded: the page is never started otherwise.
struct MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                                    MHD_AccessHandlerCallback dh, void* dh_cls, ...) {
  va_list ap;
  va_start(ap, dh_cls);
  struct MHD_Daemon* daemon = g_functions.MHD_start_daemon_va(flags, port, apc, apc_cls, dh, dh_cls, ap);
  va_end(ap);
  return daemon;
}

void MHD_stop_daemon(struct MHD_Daemon* daemon) { g_functions.MHD_stop_daemon(daemon); }

struct MHD_Response* MHD_create_response_from_buffer(size_t size, void* buffer, enum MHD_ResponseMemoryMode mode) {
  return g_functions.MHD_create_response_from_buffer(size, buffer, mode);
}

struct MHD_Response* MHD_create_response_from_callback(uint64_t size, size_t block_size, MHD_ContentReaderCallback crc,
                                                       void* crc_cls, MHD_ContentReaderFreeCallback crfc) {
  return g_functions.MHD_create_response_from_callback(size, block_size, crc, crc_cls, crfc);
}

enum MHD_Result MHD_add_response_header(struct MHD_Response* response, const char* header, const char* content) {
  return g_functions.MHD_add_response_header(response, header, content);
}

void MHD_destroy_response(struct MHD_Response* response) { g_functions.MHD_destroy_response(response); }

enum MHD_Result MHD_queue_response(struct MHD_Connection* connection, unsigned int status_code,
                                   struct MHD_Response* response) {
  return g_functions.MHD_queue_response(connection, status_code, response);
}

void MHD_suspend_connection(struct MHD_Connection* connection) { g_functions.MHD_suspend_connection(connection); }

void MHD_resume_connection(struct MHD_Connection* connection) { g_functions.MHD_resume_connection(connection); }

// Variadic too, but none of the kinds asked for here takes more arguments.
const union MHD_ConnectionInfo* MHD_get_connection_info(struct MHD_Connection* connection,
                                                        enum MHD_ConnectionInfoType kind, ...) {
  return g_functions.MHD_get_connection_info(connection, kind);
}
