/*
 * Builds the gateway's manual page as roff source. manualPage() joins fixed text with entries made
 * from the tables of settings and exit statuses, so a setting or status added there reaches the
 * page without an edit here. Table texts pass through roff(), which escapes what roff would take
 * as markup; the fixed text is roff already and goes in as it stands. wrapped() runs last, over
 * the joined page, and breaks long text lines.
 */
#include "manual_page.h"

#include <sstream>
#include <string_view>

#include "command_line.h"
#include "gateway_settings.h"
#include "health_report.h"

namespace {

// Text for a roff line: backslashes escaped, `code` in bold, a line that would start with a
// control character guarded.
std::string roff(std::string_view text) {
    // Meant for one line of text, since the guard at the end looks at its start alone. The text
    // a\b between backticks comes out as \fBa\eb\fR.
    std::string out;
    bool bold = false;
    for (const char c : text) {
        if (c == '\\') {
            // \e prints the escape character itself, so a backslash in the text cannot start a
            // roff escape.
            out += "\\e";
        } else if (c == '`') {
            // Backticks work in pairs: one switches to bold, the next back to roman, and neither
            // is printed.
            out += bold ? "\\fR" : "\\fB";
            bold = !bold;
        } else {
            out.push_back(c);
        }
    }
    // A backtick without its partner would leave bold on for the text that follows in the page.
    if (bold) {
        out += "\\fR";
    }
    // Tested on the output, not the input: text that began with a backtick now begins with \fB,
    // and a dot after that is no control character. \& prints nothing; it just keeps the dot or
    // quote from being first in the line.
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

// Text lines broken at blanks to at most 79 bytes (roff fills them again; short source lines
// keep the page readable as source and lint clean). Request lines stay as they are.
std::string wrapped(const std::string& page) {
    constexpr std::size_t kWidth = 79;
    std::istringstream lines(page);
    std::string out;
    bool filling = true;
    for (std::string line; std::getline(lines, line);) {
        // Between .nf and .fi lines are shown as they stand, so a break would show too. The
        // example command that sets GATEWAY_BROKER_HOST is 84 bytes long; cut at its last blank
        // within the width, it would end after broker.example, and a shell would read two
        // commands.
        filling = line == ".fi" ? true : line == ".nf" ? false : filling;
        while (filling && line.size() > kWidth && line.front() != '.') {
            // A blank at index 79 still counts, because it is dropped: the 79 bytes before it fill
            // the line exactly. Cutting at blanks also keeps UTF-8 characters whole, since no byte
            // of a multi-byte one equals a blank.
            const std::size_t cut = line.rfind(' ', kWidth);
            // With no blank in reach the line stays long, as a split word would gain a space when
            // roff fills it. A cut at index 0 would put out an empty line, which roff shows as a
            // gap.
            if (cut == std::string::npos || cut == 0) {
                break;
            }
            out += line.substr(0, cut) + "\n";
            line.erase(0, cut + 1);
            // The break can bring a dot or quote to the start of a line, where roff would read a
            // request instead of text. With \& in front the line starts with a backslash, so the
            // loop can go on breaking it.
            if (line.front() == '.' || line.front() == '\'') {
                line.insert(0, "\\&");
            }
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

// The date goes into a quoted .TH argument unescaped, so it must hold no double quote or
// backslash.
std::string manualPage(const std::string& date) {
    std::ostringstream page;
    page << ".TH POSITIONING_GATEWAY 8 \"" << date << "\" \"positioning-gateway "
         << runningVersion() << "\" \"System Administration\"\n";
    // A raw string, so the backslashes are roff's own: \- prints a minus sign that can be copied
    // into a shell, where a bare - may come out as a hyphen. The text stops inside the ENVIRONMENT
    // section and ends with a newline, which the loop below needs to start its .TP on a line of
    // its own.
    page << R"(.SH NAME
positioning_gateway \- gateway between a serial positioning master and MQTT
.SH SYNOPSIS
.B positioning_gateway
.RI [ serial-device ]
.br
.B positioning_gateway \-\-check
.RI [ serial-device ]
.br
.B positioning_gateway \-\-reload\-check
.RI [ serial-device ]
.br
.B positioning_gateway
.BR \-\-help " | " \-\-version
.SH DESCRIPTION
.B positioning_gateway
drives a positioning master on
.I serial-device
(default
.IR /dev/ttyUSB0 ;
Modbus RTU, 115200 baud 8N1): one write command starts its continuous output, and the gateway
cuts the report frames out of the byte stream and keeps the latest X and Y of tags 1 to 20.
It is an MQTT client: it takes commands on
.BI ser2dev/ id
(bind a tag to an application topic, reboot), answers position requests on
.BI app2dev/ app
and publishes JSON position messages on
.BI positioning/ id\fR,
where
.I id
is the device identifier read from
.IR Deviceld.txt .
Every step and every failure is one line on standard output or standard error; under systemd
each line carries its priority.
.PP
The package runs it as the service
.BR positioning-gateway ,
configured in
.IR /etc/positioning-gateway/gateway.env .
.SH OPTIONS
.TP
.BR \-\-check " [\fIserial-device\fR]"
Read and check everything the start-up reads: every setting, the device identifier file, the
certificates, the bindings file's directory and the serial device's path (it must exist, be a
character device and be openable by the user; it is not opened). Prints one line per problem,
exactly as the start-up would, and exits 78; or prints one summary line (brokers, client
identifier, device identifier and its topics) and exits 0. It never connects and never waits.
With
.BR GATEWAY_WAIT_AT_START=yes ,
a serial device that does not exist yet is waited for at the start: a warning, no problem.
.TP
.BR \-\-reload\-check " [\fIserial-device\fR]"
What the service's reload runs: the check of
.BR \-\-check ,
and when it passes, the settings it checked left in
.I $RUNTIME_DIRECTORY/settings-handover
(readable by the service's user only) for the running gateway, which takes them at the SIGHUP
that follows (see
.BR SIGNALS ).
.TP
.B \-\-help
Print the usage with every setting and exit status, and exit 0.
.TP
.B \-\-version
Print the version and exit 0.
.PP
Any other option, and a further argument of
.BR \-\-check ,
are refused with the usage (exit 78); arguments after the serial device path are ignored, each
with a warning.
.SH ENVIRONMENT
Every setting comes from the environment; unset or empty means the default. A
.B GATEWAY_
name the gateway does not know is named in a warning with the nearest setting.
)";
    for (const GatewaySetting& setting : gatewaySettings()) {
        // The entry adds the full stops, so the meaning and the default come without one. The name
        // is written unescaped. A guard from roff() does no harm in mid-line, as it prints
        // nothing: a default of .x gives Default: \&.x. in the source.
        page << ".TP\n.B " << setting.name << "\n"
             << roff(setting.meaning) << ".\nDefault: " << roff(setting.defaultText()) << ".\n";
    }
    page << ".SH EXIT STATUS\n";
    for (const GatewayExitStatus& status : gatewayExitStatuses()) {
        // The status number becomes the entry's tag and the condition its indented text, in the
        // table's order.
        page << ".TP\n.B " << status.status << "\n" << roff(status.when) << ".\n";
    }
    // For the font macros a blank separates arguments and a leading double quote opens a quoted
    // one. The JSON after .RB and .BR is therefore written without blanks, to stay one argument in
    // one font, and the argument that itself begins with a quote spells it \(dq.
    page << R"(.SH FILES
.TP
.I /etc/positioning-gateway/gateway.env
The service's settings (mode 0640: it holds the broker password); the package's template is
.IR /usr/share/positioning-gateway/gateway.env .
.TP
.I /etc/positioning-gateway/Deviceld.txt
The device identifier (note the lower-case l), in
.BR GATEWAY_DEVICE_ID_DIR .
.TP
.I /var/lib/positioning-gateway/bindings
The tag bindings kept across restarts, when
.B GATEWAY_BINDINGS_FILE
names it (the service does).
.TP
.I /var/lib/positioning-gateway/ha-discovery
The Home Assistant discovery topics announced, removed again once discovery is switched off,
when
.B GATEWAY_HA_STATE_FILE
names it (the service does).
.TP
.I /run/positioning-gateway/reboot-request
The reboot request the path unit carries out, when
.B GATEWAY_REBOOT_REQUEST_FILE
names it (the service does).
.TP
.I /var/lib/positioning-gateway/last-reboot
The time of the last reboot the gateway started, which keeps
.B GATEWAY_REBOOT_MIN_INTERVAL_S
across boots, when
.B GATEWAY_REBOOT_STAMP_FILE
names it (the service does).
.TP
.I /usr/share/doc/positioning-gateway/examples/mosquitto-positioning.acl
The access rules of a locked-down broker: a login per gateway (its device identifier),
application, operator and viewer.
.TP
.I /etc/positioning-gateway/site.json
The site, when
.B GATEWAY_SITE_FILE
names it (an example with comments is
.IR /usr/share/doc/positioning-gateway/examples/site.json ).
One JSON object, comments allowed, any other key refused:
.B frame
is either
.B {"points":[{"raw":[x,y],"m":[x,y]},...]}
(three or more, a least-squares affine fit) or
.BR {"origin_raw":[x,y],"metres_per_unit":s,"rotation_deg":r,"flip_y":b} ;
.B plan
is
.B {"image":"plan.png","corners_m":[[x0,y0],[x1,y1]]}
or null;
.B zones
is a list of
.B {"id":"dock","name":"Loading dock","polygon_m":[[x,y],...]}
or
.BR {"id":"bay-2","circle_m":{"center":[x,y],"radius":r}} ;
.B hysteresis
is
.B {"margin_m":0.3,"dwell_ms":1000}
(a tag enters after dwell_ms inside, leaves after dwell_ms farther than margin_m outside).
.B \-\-check
prints every problem of the file on its own line and each fit point's residual.
.TP
.I /usr/share/doc/positioning-gateway/README.md
The first page; beside it,
.I docs/
holds the operator's guide, the MQTT interface (the health message's members), the
troubleshooting table (every line in English) and reading a field report.
.SH TOPICS
.TP
.BI ser2dev/ id
Subscribed: bind commands
.RB ( {"head":{"message_type":5000},"body":{"dev_id":"app-7","id":"3"}} )
and the reboot command
.RB ( {"head":{"message_type":2011}} ).
.TP
.BI app2dev/ app
Subscribed for every bound application: position requests
.RB ( {"head":{"message_type":3}} ).
.TP
.BI positioning/ id
Published: the position messages, QoS 0.
.TP
.BI positioning/ id /tags/ tag
Published with
.B GATEWAY_STREAM=on
(tags 1 to 20), QoS 0, retained: each tag's position as it moves, with its time and presence.
.TP
.BI positioning/ id /site
Published with
.B GATEWAY_SITE_FILE
at each connection, QoS 1, retained: the frame as a matrix from raw units to metres, the plan's
placement, the zones and the hysteresis.
.TP
.BI positioning/ id /zones/ zone
Published with a site, QoS 1, retained, on each change and at each connection: the zone's tags
.RB ( {"id":"dock","tags":[3,7],"ts":T} ).
.TP
.BI positioning/ id /zones/ zone /events
Published with a site, QoS 1, not retained: each enter and leave
.RB ( {"event":"enter","reason":"dwell","seq":S,"tag":N,"ts":T} ;
a leave also has
.BR inside_ms ).
Events of a broker outage (up to 10000) follow the reconnection with their own
.B ts
and
.BR "\(dqreplayed\(dq:true" .
.TP
.BI positioning/ id /probe
Subscribed and published by the gateway itself: its delivery probe
.RB ( {"probe":<n>} ,
QoS 0, not retained), about 5 s after each connection and every 15 to 25 s; a broker that answers
but no longer brings it back gets the subscriptions asked for again, then a new connection.
.TP
.BI positioning/ id /health
Published every
.B GATEWAY_HEALTH_INTERVAL_S
and at each connection, QoS 0, retained: the version, the clock, and the counters (broker
connections and losses, serial reports, CRC errors, dropped bytes, reopens, answered, refused and
oversized messages, tags seen and present, bindings, memory).
.TP
.B GATEWAY_STATUS_TOPIC
Published when set, QoS 1, retained:
.B {"online":true,"serial":"streaming"}
on each change, and
.B {"online":false}
as the last will and at an orderly stop.
.TP
.IB prefix /+/positioning_gateway_ id /+/config
Published with
.BR GATEWAY_HA_DISCOVERY=on ,
QoS 1, retained: Home Assistant's discovery configs of the gateway and of every tag that has
reported, at each connection and when
.IB prefix /status
(subscribed) says
.BR online ;
emptied once discovery is switched off.
.TP
.B GATEWAY_METRICS_FILE
Written with every health message: the same figures in Prometheus's text format, for
node_exporter's textfile collector.
.SH SIGNALS
.TP
.BR SIGINT ", " SIGTERM ", " SIGHUP ", " SIGQUIT
An orderly stop: the stop command to the device, the port closed, the broker disconnected; exit
status 2, 15, 129 or 131. The service is stopped with SIGINT.
.TP
.B SIGHUP
after
.B \-\-reload\-check
(what
.B systemctl reload
runs) has left the checked settings in the runtime directory: a reload in the same process.
Intervals, the serial silence and what counts only at a start change in place, connection and
counters kept; another broker address or login is taken on a new connection; a change the
process cannot take while it runs (the stream or the health message switched on or off, the
status topic, the client identifier, the MQTT version, the files, the device identifier) ends it
in order with exit status 129, and systemd starts it again. One line says which.
.TP
.BR SIGUSR1 ", " SIGUSR2
Ignored.
.SH EXAMPLES
Check an edited settings file as the service would read it, then restart on it:
.PP
.nf
.RS
sudo systemctl reload positioning-gateway
.RE
.fi
.PP
Run it by hand against a broker:
.PP
.nf
.RS
GATEWAY_BROKER_HOST=broker.example GATEWAY_DEVICE_ID_DIR=/etc/positioning-gateway \e
    positioning_gateway /dev/ttyUSB0
.RE
.fi
.PP
Watch the health of every gateway on a broker:
.PP
.nf
.RS
mosquitto_sub \-h broker.example \-t 'positioning/+/health' \-v
.RE
.fi
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.BR mosquitto_sub (1)
)";
    // Wrapping has to follow the escaping, because \e, \fB and \& make a line longer.
    return wrapped(page.str());
}
