/* The layout of quorclient.h's types as one compilation sees it: sizes, alignments and field
 * offsets, into a table. Compiled once with the default flags and once each with -fshort-enums
 * and -fpack-struct=1 (PROBE names the table), for layout_main.c to compare. */
#include <stddef.h>

#include "layout_probe.h"
#include "quorclient.h"

#define TYPE(t) \
  { #t, sizeof(t), _Alignof(t) }
#define FIELD(t, f) \
  { #t "." #f, offsetof(t, f), sizeof(((t*)0)->f) }

const struct LayoutEntry PROBE[] = {
    TYPE(QUOR_RESULT),
    TYPE(QUOR_FAULT),
    TYPE(QUOR_LOG_LEVEL),
    TYPE(QUOR_TUNNEL_END),
    TYPE(QUOR_STATUS),
    FIELD(QUOR_STATUS, result),
    FIELD(QUOR_STATUS, fault),
    FIELD(QUOR_STATUS, win32_error),
    FIELD(QUOR_STATUS, status_byte),
    FIELD(QUOR_STATUS, peer_process_id),
    FIELD(QUOR_STATUS, expected_process_id),
    FIELD(QUOR_STATUS, worker_exit_code),
    FIELD(QUOR_STATUS, worker_exited),
    TYPE(QUOR_CLIENT_SETTINGS),
    FIELD(QUOR_CLIENT_SETTINGS, size),
    FIELD(QUOR_CLIENT_SETTINGS, logger),
    FIELD(QUOR_CLIENT_SETTINGS, logger_context),
    TYPE(QUOR_INSTALLATION),
    FIELD(QUOR_INSTALLATION, client_path),
    FIELD(QUOR_INSTALLATION, worker_path),
    FIELD(QUOR_INSTALLATION, install_folder_from_registry),
    TYPE(QUOR_SERVICE_INFO),
    FIELD(QUOR_SERVICE_INFO, process_id),
    TYPE(QUOR_TUNNEL_REQUEST),
    FIELD(QUOR_TUNNEL_REQUEST, config_length),
    FIELD(QUOR_TUNNEL_REQUEST, geoip_path),
    FIELD(QUOR_TUNNEL_REQUEST, geoip_length),
    FIELD(QUOR_TUNNEL_REQUEST, geosite_data),
    FIELD(QUOR_TUNNEL_REQUEST, geosite_length),
    TYPE(QUOR_FIREWALL_REPLY),
    FIELD(QUOR_FIREWALL_REPLY, exit_code),
    FIELD(QUOR_FIREWALL_REPLY, output_length),
    FIELD(QUOR_FIREWALL_REPLY, output),
    TYPE(QUOR_KILL_SWITCH),
    FIELD(QUOR_KILL_SWITCH, blocking_outbound),
    FIELD(QUOR_KILL_SWITCH, marker_set),
    FIELD(QUOR_KILL_SWITCH, domain_policy),
    FIELD(QUOR_KILL_SWITCH, public_policy),
    {NULL, 0, 0},
};
