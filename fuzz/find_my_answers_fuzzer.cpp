// Any body as a Find My answer (initClient, refreshClient, playSound, or an error): the readers
// never throw, and what they keep is what Apple sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_checks.h"
#include "icloud/web/find_my.h"

using namespace corvala;
using nlohmann::json;

namespace {

void check_status(const json& record) {
  const json status = web::device_status(record);
  if (!status.is_object()) fuzz::fail("device_status gave something other than an object");
  for (const auto& [key, value] : status.items()) {
    const auto original = record.find(key);
    if (original == record.end() || *original != value) fuzz::fail("device_status changed or invented a field");
  }
}

void check_list(const web::DeviceList& list) {
  if (list.refresh_interval_ms < 100 || list.refresh_interval_ms > 2000)
    fuzz::fail("refresh interval outside 100..2000 ms");
  for (const json& record : list.devices) {
    if (!record.is_object()) fuzz::fail("a device record that is not an object");
    check_status(record);
    if (const auto id = record.find("id"); id != record.end() && id->is_string()) {
      const json body = json::parse(web::play_sound_body(id->get<std::string>()), nullptr, false);
      if (!body.is_object() || body.value("device", json()) != *id) fuzz::fail("playSound body lost the device id");
    }
  }
  // refreshClient echoes the server context as it came.
  const json refresh = json::parse(web::refresh_client_body(list.server_context), nullptr, false);
  if (!refresh.is_object() || refresh.value("serverContext", json()) != list.server_context)
    fuzz::fail("refreshClient body did not echo the server context");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // These readers have no way to refuse: not even corvala::Error may escape them.
  try {
    web::reports_untrusted_session(body);
    if (const auto list = web::parse_device_list(body)) check_list(*list);
    // A record is whatever Apple put there: the status reader takes any JSON value.
    check_status(json::parse(body, nullptr, false));
  } catch (const std::exception& escaped) {
    std::fprintf(stderr, "fuzz target: %s escaped: %s\n", typeid(escaped).name(), escaped.what());
    std::abort();
  }
  return 0;
}
