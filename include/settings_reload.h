#pragma once

// A reload that keeps the process. systemd composes the service's environment afresh for each
// ExecReload= command, never for the running process, so the reload's check
// (positioning_gateway --reload-check [DEVICE]) hands the settings it checked over in a file of
// the runtime directory, and the SIGHUP that follows has the gateway read them there. What can
// change in place changes in place (intervals, the serial silence, the site plan, the Response
// Topic prefixes, what counts only at the next start), a change of the broker connection (its
// servers, login, TLS files, and the status topic, which is its last will) is made on a new
// connection by the same process, and only what the process cannot change while it runs ends it
// in order, for systemd to start it again (exit 129, RestartForceExitStatus=). A SIGHUP without
// settings handed over stops the gateway as it always did.

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gateway_settings.h"

// What a reload changes, by the names of the settings, in the order of the settings table.
struct ReloadDecision {
    std::vector<std::string> in_place;   // applied by the running gateway, nothing interrupted
    std::vector<std::string> reconnect;  // a new broker connection, the same process
    std::vector<std::string> restart;    // only a new process takes them

    bool unchanged() const { return in_place.empty() && reconnect.empty() && restart.empty(); }
};

// Compares the settings the gateway runs on with those handed over. `device_id_changed`: the
// device identifier file now names another identifier (all of the gateway's topics change);
// `site_changed`: the site file holds another text than the one the gateway started with.
ReloadDecision decideReload(const GatewaySettings& running, const GatewaySettings& wanted,
                            bool device_id_changed = false, bool site_changed = false);

// The one line that says what the reload does, e.g.
// "重新加载设置：GATEWAY_HEALTH_INTERVAL_S 已在运行中生效，连接和计数保持不变。"
std::string reloadLine(const ReloadDecision& decision);

// Where the reload's check leaves the settings: settings-handover in the runtime directory
// ($RUNTIME_DIRECTORY, set by systemd for RuntimeDirectory=); empty without one.
std::string handoverPath();

// Writes every GATEWAY_* variable of `environment` ("NAME=value" entries) to `path`, readable
// by the service's user only, whole or not at all. False when it cannot be written.
bool writeHandover(const std::string& path, const std::vector<std::string>& environment);

// The settings left at `path`, which is removed; none when there is no such file.
std::optional<std::map<std::string, std::string>> takeHandover(const std::string& path);

// --reload-check [DEVICE]: the check of --check and, when it passes, the hand-over of the
// settings checked; the exit status when argv asks for it, empty otherwise.
std::optional<int> answerReloadCheckOption(int argc, const char* const argv[],
                                           const GatewaySettingsCheck& settings,
                                           std::function<std::string()> host_address,
                                           std::ostream& out, std::ostream& err);
