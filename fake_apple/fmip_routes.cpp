// Find My: initClient, refreshClient and playSound under /fmipservice/client/web.
#include <chrono>
#include <map>

#include "fake_apple/fake_state.h"

namespace corvala::testing::detail {
namespace {

// Reads the real clock, not call.now, so set_clock_offset does not move the timestamps in device
// records.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Family members by name, with the person id the device records point to.
std::map<std::string, std::string> family_members(const FakeAccount& account) {
  // Ids follow the order in which members first appear among the devices: the size is taken before
  // the insert, so the first gets 30000000002 and the second 30000000003. Reordering devices can
  // therefore change a member's id.
  std::map<std::string, std::string> members;
  for (const FakeDevice& device : account.devices) {
    if (device.family && !members.count(device.family_member))
      members[device.family_member] = std::to_string(30000000002LL + static_cast<long long>(members.size()));
  }
  return members;
}

// members must come from family_members for the same account, because at() throws for a family
// device whose member is not in the map.
json device_record(const FakeDevice& device, const std::map<std::string, std::string>& members) {
  // Only deviceModel uses the lowercase form: class "iPhone" gives rawDeviceModel "iPhone15,4" and
  // deviceModel "iphone15-4-3-0".
  std::string model = to_lower(device.device_class);
  json record = {{"id", device.id},
                 {"name", device.name},
                 {"deviceDisplayName", device.device_display_name},
                 {"modelDisplayName", device.device_class},
                 {"deviceClass", device.device_class},
                 {"rawDeviceModel", device.device_class + "15,4"},
                 {"deviceModel", model + "15-4-3-0"},
                 {"deviceStatus", device.device_status},
                 {"batteryLevel", 0.64},
                 {"batteryStatus", "NotCharging"},
                 {"lowPowerMode", false},
                 {"isLocating", false},
                 {"locationEnabled", true},
                 {"lostModeCapable", true},
                 {"prsId", device.family ? json(members.at(device.family_member)) : json(nullptr)},
                 {"fmlyShare", device.family},
                 {"thisDevice", false},
                 {"features", {{"SND", device.can_play_sound}, {"LOC", true}, {"MSG", true}, {"LST", true}, {"WIP", true}}},
                 {"snd", nullptr},
                 {"msg", nullptr},
                 {"lostDevice", nullptr},
                 {"location",
                  {{"latitude", 52.52},
                   {"longitude", 13.405},
                   {"horizontalAccuracy", 12.5},
                   {"positionType", "GPS"},
                   {"timeStamp", now_ms()},
                   {"isOld", false},
                   {"isInaccurate", false},
                   {"locationFinished", true}}}};
  // A merge patch changes nested keys one by one and deletes those set to null:
  // {"features":{"SND":false}} keeps LOC, and {"batteryLevel":null} drops the level. An overridden
  // id changes only the listing; playSound still matches device.id.
  if (device.overrides.is_object()) record.merge_patch(device.overrides);
  return record;
}

// The envelope initClient, refreshClient and playSound answer with.
json device_list(Account& account, bool fmly, const FakeDevice* rung, const std::string& subject, bool partial = false) {
  const FakeAccount& spec = account.spec;
  const auto members = family_members(spec);
  bool loading = false;
  // The pending flag is used up by the first list that asks for family and has members: that one
  // says LOADING and leaves family devices out, the next says DONE and shows them. A list without
  // fmly keeps the flag pending.
  if (fmly && !members.empty() && account.family_loading_pending) {
    account.family_loading_pending = false;
    loading = true;
  }
  json content = json::array();
  for (const FakeDevice& device : spec.devices) {
    if (device.family && (!fmly || loading)) continue;
    if (partial && device.late_in_first_list) continue;
    json record = device_record(device, members);
    // Compares addresses, so rung must point into this account's own device vector, not at a copy.
    // snd is set after the overrides and wins over them.
    if (rung == &device)
      record["snd"] = {{"statusCode", "200"}, {"createTimestamp", now_ms()}, {"alertText", subject}};
    content.push_back(std::move(record));
  }
  json members_info = json::object();
  if (fmly) {
    for (const auto& [name, person] : members)
      members_info[person] = {{"firstName", name}, {"deviceFetchStatus", loading ? "LOADING" : "DONE"}};
  }
  // dsid is text in the account but a number here; stoll throws if it does not start with one.
  return {{"statusCode", "200"},
          {"alert", nullptr},
          {"userInfo", {{"firstName", spec.first_name}, {"hasMembers", !members.empty()}, {"membersInfo", members_info}}},
          {"serverContext",
           {{"prsId", std::stoll(spec.dsid)},
            {"callbackIntervalInMS", 2000},
            {"sessionLifespan", 900000},
            {"timezone", {{"tzName", "Europe/Berlin"}}},
            {"theftLoss", nullptr}}},
          {"content", content}};
}

bool fmly_of(const json& body) {
  const auto context = body.find("clientContext");
  if (context == body.end() || !context->is_object()) return false;
  const auto fmly = context->find("fmly");
  // Only a JSON true counts; "true" as a string or 1 reads as false.
  return fmly != context->end() && fmly->is_boolean() && fmly->get<bool>();
}

std::string text_of(const json& body, const char* key) {
  const auto field = body.find(key);
  return field != body.end() && field->is_string() ? field->get<std::string>() : std::string();
}

void list_devices(State& state, Call& call, WebSession& session, const json& body) {
  const auto context = body.find("clientContext");
  if (context == body.end() || !context->is_object())
    return reject(state, call, 500, "no clientContext object");
  const std::string domain = cookie_domain(Service::fmip, call.host.china);
  // An aged Find My cookie: Apple expires it, sets a new one and lists only part of the devices.
  const auto sent = cookie(call.request, "X-APPLE-WEBAUTH-FMIP");
  const auto known = sent ? state.fmip_cookies.find(*sent) : state.fmip_cookies.end();
  // A missing or unknown cookie gets the full list; only a value issued here and since marked as
  // aged gives a partial one.
  const bool partial = state.switches.partial_first_list && known != state.fmip_cookies.end() && known->second;
  // The expiry must precede the fresh cookie below: clients apply Set-Cookie lines in order, and
  // the reverse would delete the new value.
  if (partial) set_cookie_until(call, "X-APPLE-WEBAUTH-FMIP", "\"\"", domain, std::chrono::system_clock::time_point{} + std::chrono::seconds(1), true);
  const std::string fresh = "\"v=1:t=" + random_token(40) + "\"";
  // The key includes the quotes, as cookie() returns them. The old entry stays aged, so a client
  // that keeps sending the old cookie keeps getting partial lists.
  state.fmip_cookies[fresh] = false;
  set_cookie(call, "X-APPLE-WEBAUTH-FMIP", fresh, domain, 0, true);
  send_json(call, 200, device_list(state.accounts.at(session.apple_id), fmly_of(body), nullptr, {}, partial));
}

void play_sound(State& state, Call& call, WebSession& session, const json& body) {
  Account& account = state.accounts.at(session.apple_id);
  const std::string id = text_of(body, "device");
  const bool fmly = fmly_of(body);
  const FakeDevice* device = nullptr;
  for (const FakeDevice& candidate : account.spec.devices)
    if (candidate.id == id) device = &candidate;

  // Checked before the lookup result, so a device enrolled with an empty id cannot be rung by a
  // request that names none.
  if (id.empty()) return reject(state, call, 500, "playSound without a device id");
  if (!device) return reject(state, call, 500, "playSound for an unknown device id");
  if (device->family && !fmly)
    return reject(state, call, 500, "playSound for a family member's device without clientContext.fmly");
  send_json(call, 200, device_list(account, fmly, device, text_of(body, "subject")));
  // Reached only once the sound is accepted, so refused requests never fire the hook.
  // describe_play_sound fills in what was asked, and the status is added here.
  call.rung.push_back(describe_play_sound(state, call.request));
  call.rung.back().status = 200;
}

// The web session, or the password-only session while Apple lets it in; answers itself otherwise.
WebSession* find_my_session(State& state, Call& call) {
  // Tried first, but it finds nothing when a web token cookie is present, so the pause2fa switch
  // cannot affect trusted sessions.
  if (WebSession* one_factor = one_factor_session_for(state, call.request)) {
    switch (state.switches.pause2fa) {
      case Pause2fa::on:
      case Pause2fa::no_session_token: return one_factor;
      case Pause2fa::find_my_421:
        // Sets this 421 apart from the expired-session one, which leaves the connection usable.
        call.misdirected = true;
        send_json(call, 421, {{"error", "Misdirected Request"}});
        return nullptr;
      case Pause2fa::find_my_450:
        send_json(call, 450, {{"statusCode", "450"}, {"error", "Find My requires a new sign-in"}});
        return nullptr;
      case Pause2fa::off:
      case Pause2fa::no_one_factor_launch: break;  // untrusted like any session without a web token
    }
  }
  // A password-only session that fell through has no web token cookie, so this answers 421.
  return web_session_for(state, call);
}

}  // namespace

// The order decides which error wins: an expired session with a broken body gets 421, not 400.
// Every step that fails has already answered.
void handle_fmip(State& state, Call& call) {
  if (!check_web_headers(state, call)) return;
  WebSession* session = find_my_session(state, call);
  if (!session) return;
  // The refusal travels as HTTP 200, so a client has to read success in the body to notice it.
  if (session->refused)
    return send_json(call, 200, {{"success", false}, {"error", "Missing X-APPLE-WEBAUTH-TOKEN cookie"}});
  const auto body = object_body(state, call);
  if (!body) return;
  switch (call.endpoint) {
    case Endpoint::init_client:
    case Endpoint::refresh_client: list_devices(state, call, *session, *body); break;
    case Endpoint::play_sound: play_sound(state, call, *session, *body); break;
    default: reject(state, call, 404, "no such Find My endpoint"); break;
  }
}

PlaySoundCall describe_play_sound(const State& state, const httplib::Request& request) {
  PlaySoundCall call;
  json body = json::parse(request.body, nullptr, false);
  // Bad JSON is a discarded value and not an object, so it yields an empty record.
  if (!body.is_object()) return call;
  call.device_id = text_of(body, "device");
  call.subject = text_of(body, "subject");
  call.fmly = fmly_of(body);
  for (const auto& [apple_id, account] : state.accounts) {
    for (const FakeDevice& device : account.spec.devices) {
      // Searches every account, not just the session's, since a refused request may have no
      // session. If an id occurs twice, the last match in Apple ID order names the device.
      if (!call.device_id.empty() && device.id == call.device_id) {
        call.apple_id = apple_id;
        call.device_name = device.name;
      }
    }
  }
  return call;
}

}  // namespace corvala::testing::detail
