// The systemd unit template, packaging/linux/VortlinLinksAgent.service.in,
// compiled into the agent so that "install" writes what the Debian package
// ships. Placeholders: {{EXEC_START}} and {{ACCOUNT}}.
#pragma once

#include <string_view>

namespace vortlin::systemd {

extern const std::string_view unitTemplate;

}  // namespace vortlin::systemd
