// A host-lookup source that the C library loads as it loads mDNS's or the machine's own name:
// "tarnwicktest" in nsswitch.conf. Names beginning "here" are 127.0.0.10 at once, "slow" ones
// after 200 ms, "never" ones block for a minute (a source that hangs), "many-N" ones have N
// addresses (10.0.0.1 on, asking for a larger buffer until they fit), "busy" ones fail for now
// (TRYAGAIN), and any other name is not found. Each name asked is appended as a line to the file
// TARNWICK_TEST_NSS_LOG names.
#include <netdb.h>
#include <nss.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

void note(const char* name) {
  const char* log = std::getenv("TARNWICK_TEST_NSS_LOG");
  if (log == nullptr) return;
  if (FILE* file = std::fopen(log, "a")) {
    std::fprintf(file, "%s\n", name);
    std::fclose(file);
  }
}

// Whether `name` has an address, after the wait its kind asks for.
bool known(const char* name) {
  note(name);
  const std::string_view view(name);
  if (view.starts_with("never")) std::this_thread::sleep_for(std::chrono::minutes(1));
  if (view.starts_with("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return view.starts_with("here") || view.starts_with("slow");
}

constexpr unsigned char kAddress[4] = {127, 0, 0, 10};

// The N of a "many-N" name; 0 for another name.
std::size_t many_of(const char* name) {
  const std::string_view view(name);
  if (!view.starts_with("many-")) return 0;
  return std::strtoul(name + 5, nullptr, 10);
}

void address_number(std::size_t i, unsigned char* out) {
  const std::size_t n = i + 1;
  out[0] = 10;
  out[1] = static_cast<unsigned char>(n >> 16);
  out[2] = static_cast<unsigned char>(n >> 8);
  out[3] = static_cast<unsigned char>(n);
}

nss_status busy(int* errnop, int* herrnop) {
  *errnop = EAGAIN;
  *herrnop = TRY_AGAIN;
  return NSS_STATUS_TRYAGAIN;
}

nss_status too_small(int* errnop, int* herrnop) {
  *errnop = ERANGE;
  *herrnop = NETDB_INTERNAL;
  return NSS_STATUS_TRYAGAIN;
}

}  // namespace

extern "C" {

nss_status _nss_tarnwicktest_gethostbyname4_r(const char* name, gaih_addrtuple** pat, char* buffer,
                                              size_t length, int* errnop, int* herrnop,
                                              int32_t* ttlp) {
  if (std::string_view(name).starts_with("busy")) return busy(errnop, herrnop);
  if (const std::size_t many = many_of(name); many > 0) {
    // The tuples, then the name they carry.
    const std::size_t name_length = std::strlen(name) + 1;
    if (length < many * sizeof(gaih_addrtuple) + name_length) return too_small(errnop, herrnop);
    auto* tuples = reinterpret_cast<gaih_addrtuple*>(buffer);
    char* copy = buffer + many * sizeof(gaih_addrtuple);
    std::memcpy(copy, name, name_length);
    for (std::size_t i = 0; i < many; ++i) {
      std::memset(&tuples[i], 0, sizeof tuples[i]);
      tuples[i].next = i + 1 < many ? &tuples[i + 1] : nullptr;
      tuples[i].name = i == 0 ? copy : nullptr;
      tuples[i].family = AF_INET;
      address_number(i, reinterpret_cast<unsigned char*>(tuples[i].addr));
    }
    *pat = tuples;
    if (ttlp != nullptr) *ttlp = 0;
    return NSS_STATUS_SUCCESS;
  }
  if (!known(name)) {
    *herrnop = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
  }
  // The tuple, then the name it carries (the C library reads it as the canonical name).
  const std::size_t name_length = std::strlen(name) + 1;
  if (length < sizeof(gaih_addrtuple) + name_length) {
    return too_small(errnop, herrnop);
  }
  auto* tuple = reinterpret_cast<gaih_addrtuple*>(buffer);
  std::memset(tuple, 0, sizeof *tuple);
  tuple->name = buffer + sizeof(gaih_addrtuple);
  std::memcpy(tuple->name, name, name_length);
  tuple->family = AF_INET;
  std::memcpy(tuple->addr, kAddress, sizeof kAddress);
  *pat = tuple;
  if (ttlp != nullptr) *ttlp = 0;
  return NSS_STATUS_SUCCESS;
}

nss_status _nss_tarnwicktest_gethostbyname2_r(const char* name, int af, hostent* result,
                                              char* buffer, size_t length, int* errnop,
                                              int* herrnop) {
  if (std::string_view(name).starts_with("busy")) return busy(errnop, herrnop);
  if (af != AF_INET || !known(name)) {
    *herrnop = af != AF_INET ? NO_DATA : HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
  }
  // The address, then a list of it and a null, then an empty alias list.
  struct Layout {
    unsigned char address[4];
    char* addresses[2];
    char* aliases[1];
  };
  if (length < sizeof(Layout)) {
    *errnop = ERANGE;
    *herrnop = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
  }
  auto* layout = reinterpret_cast<Layout*>(buffer);
  std::memcpy(layout->address, kAddress, sizeof kAddress);
  layout->addresses[0] = reinterpret_cast<char*>(layout->address);
  layout->addresses[1] = nullptr;
  layout->aliases[0] = nullptr;
  result->h_name = const_cast<char*>(name);
  result->h_aliases = layout->aliases;
  result->h_addrtype = AF_INET;
  result->h_length = 4;
  result->h_addr_list = layout->addresses;
  return NSS_STATUS_SUCCESS;
}

}  // extern "C"
