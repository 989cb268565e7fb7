// The live map of one gateway's tags. Served by the broker's WebSockets listener, it connects
// back to the same host and port, subscribes the gateway's position stream, its health message
// and (when given) its status topic, and shows what arrives. Everything that arrives is outside
// input: it is checked before use and only ever written into the page as text.
(function () {
    "use strict";

    // The position message's own width and height are the area's units.
    const AREA = { width: 500, height: 500 };
    const GRID_STEP = 50;
    const LABEL_STEP = 100;
    const MAX_TAG = 20;
    const TRAIL_LENGTH = 16;
    const DOT_RADIUS = 8;
    // How long the page waits for a first message before it says nothing arrives.
    const NOTHING_ARRIVES_MS = 6000;
    const RECONNECT_MS = 2000;
    const ABSENT_COLOUR = "#9aa1ab";
    const COLOURS = [
        "#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#e377c2", "#8c564b",
        "#bcbd22", "#393b79", "#637939", "#843c39", "#7b4173", "#3182bd", "#e6550d", "#31a354",
        "#756bb1", "#de2d26", "#08519c", "#a55194",
    ];
    const SVG = "http://www.w3.org/2000/svg";

    const page = {
        form: document.getElementById("device-form"),
        device: document.getElementById("device"),
        statusTopic: document.getElementById("status-topic"),
        user: document.getElementById("user"),
        password: document.getElementById("password"),
        connection: document.getElementById("connection"),
        notice: document.getElementById("notice"),
        grid: document.getElementById("grid"),
        axes: document.getElementById("axes"),
        trails: document.getElementById("trails"),
        labels: document.getElementById("labels"),
        dots: document.getElementById("dots"),
        online: document.getElementById("gateway-online"),
        serial: document.getElementById("gateway-serial"),
        health: document.getElementById("health"),
        tagRows: document.querySelector("#tags tbody"),
        noTags: document.getElementById("no-tags"),
    };

    let client = null;
    let watch = null;         // what the page shows: {device, statusTopic, tagPrefix, healthTopic}
    let tags = new Map();     // tag number -> {x, y, ts, seq, present, trail: [[x, y], ...]}
    let health = null;
    let status = null;
    let arrived = false;      // anything for this device since the subscription
    let nothingTimer = null;
    let drawPending = false;

    // ---- checking what comes from outside ----

    // A topic level given by a person: no wildcard, no control character, not empty.
    function topicProblem(text, allowSlash) {
        if (text.length === 0) return "is empty";
        if (/[+#]/.test(text)) return "holds a wildcard (+ or #)";
        if (/[\u0000-\u001f\u007f-\u009f]/.test(text)) return "holds a control character";
        if (!allowSlash && text.includes("/")) return "holds a /";
        if (new TextEncoder().encode(text).length > 60000) return "is too long";
        return null;
    }

    function isCount(value) {
        return Number.isInteger(value) && value >= 0;
    }

    // A stream message: {"id":N,"present":B,"seq":S,"ts":T,"x":X,"y":Y}.
    function tagMessage(number, text) {
        let value;
        try {
            value = JSON.parse(text);
        } catch (e) {
            return null;
        }
        if (value === null || typeof value !== "object") return null;
        if (value.id !== number || typeof value.present !== "boolean") return null;
        if (!Number.isFinite(value.x) || !Number.isFinite(value.y)) return null;
        if (!isCount(value.ts)) return null;
        return {
            x: value.x, y: value.y, ts: value.ts, present: value.present,
            seq: isCount(value.seq) ? value.seq : null,
        };
    }

    function jsonObject(text) {
        try {
            const value = JSON.parse(text);
            return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
        } catch (e) {
            return null;
        }
    }

    // ---- words ----

    function duration(ms) {
        if (!Number.isFinite(ms)) return "–";
        const s = Math.max(0, Math.floor(ms / 1000));
        if (s < 120) return `${s} s`;
        const min = Math.floor(s / 60);
        if (min < 120) return `${min} min ${s % 60} s`;
        const h = Math.floor(min / 60);
        if (h < 48) return `${h} h ${min % 60} min`;
        return `${Math.floor(h / 24)} d ${h % 24} h`;
    }

    function setLine(element, text, kind) {
        element.textContent = text;
        element.className = "line" + (kind ? " " + kind : "");
        element.hidden = !text;
    }

    function brokerAddress() {
        return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/mqtt";
    }

    // ---- the address: #device=<id>&status=<topic> ----

    function readAddress() {
        const params = new URLSearchParams(location.hash.replace(/^#/, ""));
        return { device: params.get("device") || "", statusTopic: params.get("status") || "" };
    }

    function writeAddress(device, statusTopic) {
        const params = new URLSearchParams();
        params.set("device", device);
        if (statusTopic) params.set("status", statusTopic);
        const hash = "#" + params.toString();
        if (location.hash !== hash) history.replaceState(null, "", hash);
    }

    // ---- the map's fixed parts ----

    function svg(name, attributes, text) {
        const element = document.createElementNS(SVG, name);
        for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
        if (text !== undefined) element.textContent = text;
        return element;
    }

    // Area coordinates to the drawing's: the origin at the bottom left, y upwards.
    function toDrawing(x, y) {
        return [x, AREA.height - y];
    }

    function drawGrid() {
        for (let v = 0; v <= AREA.width; v += GRID_STEP) {
            const major = v % LABEL_STEP === 0 ? "major" : "";
            page.grid.append(svg("line", { x1: v, y1: 0, x2: v, y2: AREA.height, class: major }));
            if (major) {
                page.axes.append(svg("text", { x: v, y: AREA.height + 16, "text-anchor": "middle" }, v));
            }
        }
        for (let v = 0; v <= AREA.height; v += GRID_STEP) {
            const major = v % LABEL_STEP === 0 ? "major" : "";
            const [, y] = toDrawing(0, v);
            page.grid.append(svg("line", { x1: 0, y1: y, x2: AREA.width, y2: y, class: major }));
            if (major) {
                page.axes.append(svg("text", { x: -6, y: y + 4, "text-anchor": "end" }, v));
            }
        }
        page.axes.append(svg("text", { x: AREA.width, y: AREA.height + 32, "text-anchor": "end" }, "x"));
        page.axes.append(svg("text", { x: -30, y: -2, "text-anchor": "end" }, "y"));
    }

    // ---- drawing what arrived ----

    function colour(number, tag) {
        return tag.present ? COLOURS[(number - 1) % COLOURS.length] : ABSENT_COLOUR;
    }

    function inside(x, y) {
        return x >= 0 && x <= AREA.width && y >= 0 && y <= AREA.height;
    }

    function clampToArea(x, y) {
        return [Math.min(Math.max(x, 0), AREA.width), Math.min(Math.max(y, 0), AREA.height)];
    }

    function scheduleDraw() {
        if (drawPending) return;
        drawPending = true;
        requestAnimationFrame(() => {
            drawPending = false;
            draw();
        });
    }

    function draw() {
        const numbers = [...tags.keys()].sort((a, b) => a - b);
        page.trails.replaceChildren();
        page.labels.replaceChildren();
        page.dots.replaceChildren();
        // Absent tags first, so that a present one is never hidden under a grey dot.
        const order = [...numbers].sort((a, b) => tags.get(a).present - tags.get(b).present);
        for (const number of order) {
            const tag = tags.get(number);
            const fill = colour(number, tag);
            const trail = tag.trail.map(([x, y]) => toDrawing(...clampToArea(x, y)));
            for (let i = 1; i < trail.length; i++) {
                page.trails.append(svg("line", {
                    x1: trail[i - 1][0], y1: trail[i - 1][1], x2: trail[i][0], y2: trail[i][1],
                    stroke: fill, "stroke-width": 4, "stroke-linecap": "butt",
                    opacity: (0.65 * i / trail.length).toFixed(3),
                }));
            }
            const [cx, cy] = toDrawing(...clampToArea(tag.x, tag.y));
            const kind = (tag.present ? "" : " absent") + (inside(tag.x, tag.y) ? "" : " outside");
            const dot = svg("g", { class: "dot" + kind, "data-tag": number });
            dot.append(svg("circle", { cx, cy, r: DOT_RADIUS, fill }));
            page.dots.append(dot);
            // Labels lie under every dot, so that a label never hides another tag's dot. An
            // absent tag's says how long ago it last reported.
            const label = tag.present ? String(number) : `${number} (${duration(Date.now() - tag.ts)})`;
            page.labels.append(svg("text", {
                class: "label" + kind, "data-tag": number, x: cx + DOT_RADIUS + 3, y: cy - DOT_RADIUS,
            }, label));
        }
        drawTable(numbers);
    }

    function drawTable(numbers) {
        const now = Date.now();
        const rows = numbers.map((number) => {
            const tag = tags.get(number);
            const row = document.createElement("tr");
            row.dataset.tag = number;
            if (!tag.present) row.className = "absent";
            const cells = [String(number), String(tag.x), String(tag.y), duration(now - tag.ts),
                tag.present ? (inside(tag.x, tag.y) ? "present" : "present, outside the area")
                    : "absent"];
            cells.forEach((text, i) => {
                const cell = document.createElement("td");
                if (i === 0) {
                    const swatch = document.createElement("span");
                    swatch.className = "swatch";
                    swatch.style.background = colour(number, tag);
                    cell.append(swatch);
                }
                cell.append(text);
                cell.className = ["tag", "x", "y", "age", "state"][i];
                row.append(cell);
            });
            return row;
        });
        page.tagRows.replaceChildren(...rows);
        page.noTags.hidden = rows.length > 0;
    }

    function drawGateway() {
        if (status && client && !client.connected) {
            // What the gateway said last is no news of it while the broker is away.
            page.online.textContent = "unknown (no broker)";
            page.online.className = "";
            page.serial.textContent = "–";
        } else if (status) {
            page.online.textContent = status.online ? "online" : "offline";
            page.online.className = status.online ? "good" : "bad";
            page.serial.textContent = status.online && typeof status.serial === "string"
                ? status.serial : "–";
        } else {
            page.online.textContent = watch && watch.statusTopic ? "no status yet" : "–";
            page.online.className = "";
            page.serial.textContent = health && health.serial && typeof health.serial.state === "string"
                ? health.serial.state : "–";
        }
        drawHealth();
    }

    // The health message, whatever of it comes: known members in words, nested counters as
    // "name: value" pairs, anything unexpected left out.
    function drawHealth() {
        const items = [];
        if (health) {
            const add = (label, value) => {
                if (value !== undefined && value !== null && typeof value !== "object") {
                    items.push([label, String(value)]);
                }
            };
            const group = (label, value) => {
                if (value === null || typeof value !== "object" || Array.isArray(value)) return;
                // A member's unit is the end of its name: connected_s, last_report_age_ms.
                const word = (name, v) => {
                    const unit = /_(s|ms|kb)$/.exec(name);
                    const text = (unit ? name.slice(0, unit.index) : name).replace(/_/g, " ");
                    if (!unit || !Number.isFinite(v)) return `${text}: ${v}`;
                    // A negative time or size stands for none yet (no report since the start).
                    if (v < 0) return `${text}: none yet`;
                    if (unit[1] === "s") return `${text}: ${duration(v * 1000)}`;
                    return `${text}: ${v} ${unit[1] === "ms" ? "ms" : "kB"}`;
                };
                const parts = Object.entries(value)
                    .filter(([, v]) => v === null || typeof v !== "object")
                    .map(([k, v]) => word(k, v));
                if (parts.length) items.push([label, parts.join(", ")]);
            };
            add("Version", health.version);
            if (Number.isFinite(health.uptime_s)) items.push(["Up for", duration(health.uptime_s * 1000)]);
            if (isCount(health.ts)) items.push(["Health from", `${duration(Date.now() - health.ts)} ago`]);
            group("Broker", health.broker);
            group("Serial", health.serial);
            group("Requests", health.requests);
            group("Tags", health.tags);
            add("Bindings", health.bindings);
            if (Number.isFinite(health.rss_kb)) items.push(["Memory", `${health.rss_kb} kB`]);
        }
        page.health.replaceChildren(...items.flatMap(([label, text]) => {
            const dt = document.createElement("dt");
            dt.textContent = label;
            const dd = document.createElement("dd");
            dd.textContent = text;
            return [dt, dd];
        }));
    }

    // ---- messages ----

    function onMessage(topic, payload) {
        if (!watch) return;
        const text = new TextDecoder().decode(payload);
        if (topic.startsWith(watch.tagPrefix)) {
            const rest = topic.slice(watch.tagPrefix.length);
            if (!/^[1-9][0-9]?$/.test(rest) || Number(rest) > MAX_TAG) return;
            const number = Number(rest);
            if (text === "") {
                // A retained message cleared: the tag is gone from the broker.
                tags.delete(number);
            } else {
                const message = tagMessage(number, text);
                if (!message) return;
                const before = tags.get(number);
                const trail = before ? before.trail : [];
                const last = trail[trail.length - 1];
                if (!last || last[0] !== message.x || last[1] !== message.y) {
                    trail.push([message.x, message.y]);
                    if (trail.length > TRAIL_LENGTH) trail.shift();
                }
                tags.set(number, { ...message, trail });
            }
        } else if (topic === watch.healthTopic) {
            health = text === "" ? null : jsonObject(text);
            drawGateway();
        } else if (watch.statusTopic && topic === watch.statusTopic) {
            const value = text === "" ? null : jsonObject(text);
            status = value && typeof value.online === "boolean" ? value : null;
            drawGateway();
        } else {
            return;
        }
        if (!arrived || (tags.size && page.notice.textContent.startsWith("No tag position"))) {
            setLine(page.notice, "");
        }
        arrived = true;
        scheduleDraw();
    }

    // ---- the connection ----

    function start(device, statusTopic, login) {
        if (client) {
            client.end(true);
            client = null;
        }
        clearTimeout(nothingTimer);
        tags = new Map();
        health = null;
        status = null;
        arrived = false;
        watch = {
            device,
            statusTopic,
            tagPrefix: `positioning/${device}/tags/`,
            healthTopic: `positioning/${device}/health`,
        };
        draw();
        drawGateway();
        setLine(page.notice, "");

        const address = brokerAddress();
        setLine(page.connection, `Connecting to the broker at ${address} …`);
        const options = {
            protocolVersion: 4,
            clean: true,
            clientId: "map-" + Math.random().toString(16).slice(2, 10),
            reconnectPeriod: RECONNECT_MS,
            connectTimeout: 5000,
            keepalive: 30,
        };
        if (login.user) {
            options.username = login.user;
            options.password = login.password;
        }
        let lastError = "";
        const own = mqtt.connect(address, options);
        client = own;
        own.on("connect", () => {
            lastError = "";
            setLine(page.connection, `Connected to the broker at ${address}; device "${device}".`, "ok");
            drawGateway();
            const topics = [watch.tagPrefix + "+", watch.healthTopic];
            if (statusTopic) topics.push(statusTopic);
            own.subscribe(topics, { qos: 0 }, (error, granted) => {
                if (error || (granted || []).some((g) => g.qos === 128)) {
                    setLine(page.notice, "The broker refused the subscription of the device's " +
                        "topics: its access rules do not let this user read them.", "warning");
                }
            });
            clearTimeout(nothingTimer);
            nothingTimer = setTimeout(() => {
                if (client !== own || !own.connected) return;
                if (!arrived) {
                    setLine(page.notice, `Nothing arrives for the device identifier "${device}": ` +
                        "check the identifier (Deviceld.txt on the gateway), that the gateway " +
                        "runs with GATEWAY_STREAM=on, and that this user may read positioning/" +
                        `${device}/#.`, "warning");
                } else if (tags.size === 0) {
                    // The gateway is there (its status or health came), its stream is not.
                    setLine(page.notice, `No tag position arrives from "${device}": the gateway ` +
                        "runs without GATEWAY_STREAM=on, or none of its tags has reported yet.",
                        "warning");
                }
            }, NOTHING_ARRIVES_MS);
        });
        own.on("message", (topic, payload) => {
            if (client === own) onMessage(topic, payload);
        });
        own.on("error", (error) => {
            lastError = error && error.message ? error.message : String(error);
            if (/not authori[sz]ed|bad user ?name or password/i.test(lastError)) {
                page.form.querySelector("details").open = true;
            }
        });
        own.on("close", () => {
            if (client !== own) return;
            clearTimeout(nothingTimer);
            drawGateway();
            if (/not authori[sz]ed|bad user ?name or password/i.test(lastError)) {
                setLine(page.connection, `The broker at ${address} refused the login ` +
                    `(${lastError}): enter the page's user name and password under Login and ` +
                    "press Show.", "error");
                return;
            }
            const why = lastError ? ` (${lastError})` : "";
            setLine(page.connection, `The broker at ${address} cannot be reached${why}; ` +
                `trying again every ${RECONNECT_MS / 1000} s. What is shown is from before.`, "error");
        });
    }

    function startFromForm() {
        const device = page.device.value.trim();
        const statusTopic = page.statusTopic.value.trim();
        let problem = topicProblem(device, false);
        if (problem) {
            setLine(page.notice, `The device identifier ${problem}.`, "warning");
            return;
        }
        problem = statusTopic ? topicProblem(statusTopic, true) : null;
        if (problem) {
            setLine(page.notice, `The status topic ${problem}.`, "warning");
            return;
        }
        writeAddress(device, statusTopic);
        start(device, statusTopic, { user: page.user.value, password: page.password.value });
    }

    // ---- start ----

    drawGrid();
    draw();
    drawGateway();
    setInterval(() => {
        if (tags.size) scheduleDraw();
        if (health) drawHealth();
    }, 1000);

    page.form.addEventListener("submit", (event) => {
        event.preventDefault();
        startFromForm();
    });
    window.addEventListener("hashchange", () => {
        const wanted = readAddress();
        if (watch && wanted.device === watch.device && wanted.statusTopic === watch.statusTopic) return;
        page.device.value = wanted.device;
        page.statusTopic.value = wanted.statusTopic;
        if (wanted.device) startFromForm();
    });

    if (typeof mqtt === "undefined") {
        setLine(page.connection, "The MQTT client (mqtt.min.js) did not load: the page was " +
            "installed without it.", "error");
        return;
    }
    if (location.protocol !== "http:" && location.protocol !== "https:") {
        setLine(page.connection, "Open this page from the broker's WebSockets listener " +
            "(http://<broker>:<port>/), not as a file.", "error");
        return;
    }
    const wanted = readAddress();
    page.device.value = wanted.device;
    page.statusTopic.value = wanted.statusTopic;
    if (wanted.device) {
        startFromForm();
    } else {
        setLine(page.connection, "Enter the gateway's device identifier (the text of its " +
            "Deviceld.txt) and press Show.");
        page.device.focus();
    }
})();
