// The live map of one gateway's tags. Served by the broker's WebSockets listener, it connects
// back to the same host and port, subscribes the gateway's position stream, its health message
// and (when given) its status topic, and shows what arrives. Everything that arrives is outside
// input: it is checked before use and only ever written into the page as text.
(function () {
    "use strict";

    // The position message's own width and height are the area's units; the drawing is a square
    // of this size, which a site's area in metres is scaled into.
    const AREA = { width: 500, height: 500 };
    const GRID_STEP = 50;
    const LABEL_STEP = 100;
    const MAX_ZONES = 500;
    const MAX_POINTS = 2000;
    // Without a message for this long the gateway counts as silent (its health interval is 60 s
    // in the package).
    const QUIET_MS = 150000;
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
        trouble: document.getElementById("trouble"),
        clock: document.getElementById("gateway-clock"),
        area: document.getElementById("area"),
        plan: document.getElementById("plan"),
        zones: document.getElementById("zones"),
        leaders: document.getElementById("leaders"),
        mapBox: document.getElementById("map-box"),
        headX: document.getElementById("head-x"),
        headY: document.getElementById("head-y"),
    };

    let client = null;
    let watch = null;         // what the page shows: {device, statusTopic, tagPrefix, healthTopic}
    let tags = new Map();     // tag number -> {x, y, ts, seq, present, trail: [[x, y], ...]}
    let health = null;
    let status = null;
    let healthAt = 0;         // when each arrived, by the browser's clock
    let statusAt = 0;
    let lastArrival = 0;
    // The gateway's clock less the browser's, from the last health message that arrived live
    // (a retained one may be old): ages are the gateway's now less a message's ts.
    let clockOffset = null;
    let site = null;          // {matrix, plan: {url, corners} | null, zones: [...]}
    let zoneTags = new Map(); // zone id -> tag numbers inside, from the zone state messages
    let view = rawView();     // the part of the plane the drawing shows
    let labelSpots = new Map(); // tag number -> the label place it had, kept while it fits
    let arrived = false;      // anything for this device since the subscription
    let nothingTimer = null;
    let connectedAt = 0;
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
            xm: Number.isFinite(value.xm) ? value.xm : null,
            ym: Number.isFinite(value.ym) ? value.ym : null,
            zones: Array.isArray(value.zones) ? value.zones.filter((z) => typeof z === "string") : [],
            unsynced: value.synced === false,
        };
    }

    function point(value) {
        return Array.isArray(value) && value.length === 2 && value.every(Number.isFinite)
            ? [value[0], value[1]] : null;
    }

    // A site message: the frame (metres = [a b; d e]·raw + [c; f]), the plan's image and the
    // metres of its corners, the zones. Whatever does not fit that form is left out; a plan image
    // that is not on the page's own host and port is refused, so that the page asks no other.
    function siteMessage(text) {
        const value = jsonObject(text);
        if (!value) return null;
        const m = value.frame && value.frame.matrix;
        if (!Array.isArray(m) || m.length !== 2 || !m.every((r) => Array.isArray(r) && r.length === 3
            && r.every(Number.isFinite))) return null;
        let plan = null;
        let planProblem = "";
        if (value.plan && typeof value.plan === "object" && typeof value.plan.image === "string") {
            const corners = Array.isArray(value.plan.corners_m) && value.plan.corners_m.length === 2
                ? value.plan.corners_m.map(point) : [null];
            let url = null;
            try {
                url = new URL(value.plan.image, location.href);
            } catch (e) {
                url = null;
            }
            if (!url || url.origin !== location.origin) {
                planProblem = "The site's plan image is not on this page's host and port: not loaded.";
            } else if (corners.some((c) => !c) || corners[0][0] === corners[1][0]
                       || corners[0][1] === corners[1][1]) {
                planProblem = "The site's plan has no usable corners: not drawn.";
            } else {
                plan = { url: url.href, corners };
            }
        }
        const zones = [];
        for (const zone of Array.isArray(value.zones) ? value.zones.slice(0, MAX_ZONES) : []) {
            if (!zone || typeof zone.id !== "string" || !zone.id) continue;
            const name = typeof zone.name === "string" && zone.name ? zone.name : zone.id;
            if (Array.isArray(zone.polygon_m) && zone.polygon_m.length >= 3
                && zone.polygon_m.length <= MAX_POINTS) {
                const polygon = zone.polygon_m.map(point);
                if (polygon.every((p) => p)) zones.push({ id: zone.id, name, polygon });
            } else if (zone.circle_m && point(zone.circle_m.center)
                       && Number.isFinite(zone.circle_m.radius) && zone.circle_m.radius > 0) {
                zones.push({ id: zone.id, name, center: point(zone.circle_m.center),
                    radius: zone.circle_m.radius });
            }
        }
        return { matrix: m, plan, planProblem, zones };
    }

    // A zone state message: {"id":"dock","tags":[3,7],"ts":T}.
    function zoneMessage(id, text) {
        const value = jsonObject(text);
        if (!value || value.id !== id || !Array.isArray(value.tags)) return null;
        return value.tags.filter((n) => Number.isInteger(n) && n >= 1 && n <= MAX_TAG)
            .sort((a, b) => a - b);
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

    // The part of the plane the drawing shows: without a site the device's units, 0 to 500 on
    // both axes; with one the plan's rectangle in metres, or, without a plan, the zones and the
    // device's area carried into metres by the frame.
    function rawView() {
        return { minX: 0, minY: 0, maxX: AREA.width, maxY: AREA.height, scale: 1, metres: false,
            step: LABEL_STEP, minor: GRID_STEP };
    }

    function niceStep(span) {
        const rough = span / 5;
        const power = Math.pow(10, Math.floor(Math.log10(rough)));
        const step = [1, 2, 5, 10].map((k) => k * power).find((s) => s >= rough);
        return step || power * 10;
    }

    function siteView(s) {
        let xs = [];
        let ys = [];
        if (s.plan) {
            xs = s.plan.corners.map((c) => c[0]);
            ys = s.plan.corners.map((c) => c[1]);
        } else {
            for (const [x, y] of [[0, 0], [AREA.width, 0], [0, AREA.height], [AREA.width, AREA.height]]) {
                const [mx, my] = toMetres(s, x, y);
                xs.push(mx);
                ys.push(my);
            }
            for (const zone of s.zones) {
                for (const [x, y] of zone.polygon || [[zone.center[0] - zone.radius, zone.center[1] - zone.radius],
                    [zone.center[0] + zone.radius, zone.center[1] + zone.radius]]) {
                    xs.push(x);
                    ys.push(y);
                }
            }
        }
        const minX = Math.min(...xs);
        const maxX = Math.max(...xs);
        const minY = Math.min(...ys);
        const maxY = Math.max(...ys);
        const span = Math.max(maxX - minX, maxY - minY);
        if (!(span > 0) || !Number.isFinite(span)) return rawView();
        const step = niceStep(span);
        return { minX, minY, maxX, maxY, scale: AREA.width / span, metres: true, step, minor: step / 2 };
    }

    function toMetres(s, x, y) {
        const [[a, b, c], [d, e, f]] = s.matrix;
        return [a * x + b * y + c, d * x + e * y + f];
    }

    // Plane coordinates (units or metres) to the drawing's: the view's bottom left at the
    // drawing's, y upwards.
    function toDrawing(x, y) {
        return [(x - view.minX) * view.scale, (view.maxY - y) * view.scale];
    }

    function drawGrid() {
        page.grid.replaceChildren();
        page.axes.replaceChildren();
        const [width, height] = [(view.maxX - view.minX) * view.scale, (view.maxY - view.minY) * view.scale];
        page.area.setAttribute("width", width);
        page.area.setAttribute("height", height);
        const decimals = view.step < 1 ? Math.ceil(-Math.log10(view.step)) : 0;
        const first = (min, step) => Math.ceil(min / step - 1e-9) * step;
        for (let v = first(view.minX, view.minor); v <= view.maxX + 1e-9; v += view.minor) {
            const [x] = toDrawing(v, 0);
            const major = Math.abs(v / view.step - Math.round(v / view.step)) < 1e-6 ? "major" : "";
            page.grid.append(svg("line", { x1: x, y1: 0, x2: x, y2: height, class: major }));
            if (major) {
                page.axes.append(svg("text", { x, y: height + 16, "text-anchor": "middle" },
                    v.toFixed(decimals)));
            }
        }
        for (let v = first(view.minY, view.minor); v <= view.maxY + 1e-9; v += view.minor) {
            const [, y] = toDrawing(0, v);
            const major = Math.abs(v / view.step - Math.round(v / view.step)) < 1e-6 ? "major" : "";
            page.grid.append(svg("line", { x1: 0, y1: y, x2: width, y2: y, class: major }));
            if (major) {
                page.axes.append(svg("text", { x: -6, y: y + 4, "text-anchor": "end" }, v.toFixed(decimals)));
            }
        }
        page.axes.append(svg("text", { x: width, y: height + 32, "text-anchor": "end" },
            view.metres ? "x (m)" : "x"));
        page.axes.append(svg("text", { x: -44, y: -2 }, view.metres ? "y (m)" : "y"));
        page.headX.textContent = view.metres ? "x (m)" : "x";
        page.headY.textContent = view.metres ? "y (m)" : "y";
    }

    // The plan under everything else, the zones outlined with their names and occupancy.
    function drawSite() {
        page.plan.replaceChildren();
        page.zones.replaceChildren();
        if (!site) return;
        if (site.plan) {
            const [[x0, y0], [x1, y1]] = site.plan.corners;
            const [left, top] = toDrawing(Math.min(x0, x1), Math.max(y0, y1));
            const [right, bottom] = toDrawing(Math.max(x0, x1), Math.min(y0, y1));
            page.plan.append(svg("image", { href: site.plan.url, x: left, y: top, width: right - left,
                height: bottom - top, preserveAspectRatio: "none" }));
        }
        for (const zone of site.zones) {
            const inside = zoneTags.get(zone.id);
            const group = svg("g", { class: "zone" + (inside && inside.length ? " occupied" : ""),
                "data-zone": zone.id });
            // The name above the zone's top left corner, clear of the tags inside it.
            let corner;
            if (zone.polygon) {
                const points = zone.polygon.map(([x, y]) => toDrawing(x, y));
                group.append(svg("polygon", { points: points.map((p) => p.join(",")).join(" ") }));
                corner = [Math.min(...points.map((p) => p[0])), Math.min(...points.map((p) => p[1]))];
            } else {
                const [cx, cy] = toDrawing(...zone.center);
                const r = zone.radius * view.scale;
                group.append(svg("circle", { cx, cy, r }));
                corner = [cx - r, cy - r];
            }
            const occupancy = inside === undefined ? ""
                : `: ${inside.length}` + (inside.length ? ` (${inside.join(", ")})` : "");
            group.append(svg("text", { x: corner[0] + 2, y: corner[1] - 4, class: "zone-name" },
                zone.name + occupancy));
            page.zones.append(group);
        }
    }

    // A tag's place on the plane: with a site its metres (as the gateway sent them, else through
    // the frame), else its units.
    function placeOf(tag) {
        if (!site) return [tag.x, tag.y];
        if (tag.xm !== null && tag.ym !== null) return [tag.xm, tag.ym];
        return toMetres(site, tag.x, tag.y);
    }

    // ---- drawing what arrived ----

    function colour(number, tag) {
        return tag.present ? COLOURS[(number - 1) % COLOURS.length] : ABSENT_COLOUR;
    }

    function inside(x, y) {
        return x >= view.minX && x <= view.maxX && y >= view.minY && y <= view.maxY;
    }

    function clampToArea(x, y) {
        return [Math.min(Math.max(x, view.minX), view.maxX), Math.min(Math.max(y, view.minY), view.maxY)];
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
        page.leaders.replaceChildren();
        page.dots.replaceChildren();
        // Absent tags first, so that a present one is never hidden under a grey dot.
        const order = [...numbers].sort((a, b) => tags.get(a).present - tags.get(b).present);
        const placed = [];
        for (const number of order) {
            const tag = tags.get(number);
            const fill = colour(number, tag);
            const trail = tag.trail.map((p) => toDrawing(...clampToArea(...placeOf(p))));
            for (let i = 1; i < trail.length; i++) {
                page.trails.append(svg("line", {
                    x1: trail[i - 1][0], y1: trail[i - 1][1], x2: trail[i][0], y2: trail[i][1],
                    stroke: fill, "stroke-width": 4, "stroke-linecap": "butt",
                    opacity: (0.65 * i / trail.length).toFixed(3),
                }));
            }
            const [px, py] = placeOf(tag);
            const [cx, cy] = toDrawing(...clampToArea(px, py));
            const kind = (tag.present ? "" : " absent") + (inside(px, py) ? "" : " outside");
            const dot = svg("g", { class: "dot" + kind, "data-tag": number });
            dot.append(svg("circle", { cx, cy, r: DOT_RADIUS, fill }));
            page.dots.append(dot);
            placed.push({ number, tag, kind, cx, cy });
        }
        placeLabels(placed);
        drawTable(numbers);
    }

    // ---- labels that never overlap ----
    //
    // Each label goes to the first free place around its dot: beside it in eight directions,
    // then on rings farther out, where a leader line joins it to its dot. A place is free when
    // the label's box touches no other label and no dot. The place a tag had is tried first, so
    // that labels do not jump about while their tags move.

    const LABEL_GAP = 3;
    const RINGS = [0, 18, 34, 52, 72, 96, 124];
    const DIRECTIONS = 12;

    function boxesMeet(a, b) {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    }

    function candidates(cx, cy, width, height) {
        const near = DOT_RADIUS + LABEL_GAP;
        const spots = [
            [cx + near, cy - near - height + 4], [cx + near, cy - height / 2], [cx + near, cy + near - 4],
            [cx - near - width, cy - near - height + 4], [cx - near - width, cy - height / 2],
            [cx - near - width, cy + near - 4], [cx - width / 2, cy - near - height], [cx - width / 2, cy + near],
        ];
        for (const ring of RINGS.slice(1)) {
            for (let k = 0; k < DIRECTIONS; k++) {
                const angle = (2 * Math.PI * k) / DIRECTIONS - Math.PI / 4;
                const x = cx + Math.cos(angle) * (near + ring);
                const y = cy - Math.sin(angle) * (near + ring);
                spots.push([Math.cos(angle) >= 0 ? x : x - width, y - height / 2]);
            }
        }
        return spots;
    }

    function placeLabels(placed) {
        const dotBoxes = placed.map((p) => ({ x: p.cx - DOT_RADIUS - 1, y: p.cy - DOT_RADIUS - 1,
            width: 2 * DOT_RADIUS + 2, height: 2 * DOT_RADIUS + 2 }));
        // The zones' names are no place for a tag's label either.
        const taken = [...page.zones.querySelectorAll("text")].map((text) => text.getBBox());
        const spotsNow = new Map();
        // Present tags choose first: their labels matter most.
        const order = [...placed].sort((a, b) => (b.tag.present - a.tag.present) || (a.number - b.number));
        for (const p of order) {
            const text = p.tag.present ? String(p.number) : `${p.number} (${age(p.tag)})`;
            const label = svg("text", { class: "label" + p.kind, "data-tag": p.number, x: 0, y: 0 }, text);
            page.labels.append(label);
            const measured = label.getBBox();
            const width = measured.width + 2;
            const height = measured.height;
            const ascent = -measured.y;
            const spots = candidates(p.cx, p.cy, width, height);
            const before = labelSpots.get(p.number);
            const tries = before !== undefined && before < spots.length ? [before, ...spots.keys()] : [...spots.keys()];
            let chosen = tries[0];
            for (const index of tries) {
                const [x, y] = spots[index];
                const box = { x, y, width, height };
                const blocked = taken.some((b) => boxesMeet(box, b))
                    || dotBoxes.some((b) => boxesMeet(box, b));
                if (!blocked) {
                    chosen = index;
                    break;
                }
            }
            const [x, y] = spots[chosen];
            spotsNow.set(p.number, chosen);
            taken.push({ x, y, width, height });
            label.setAttribute("x", x + 1);
            label.setAttribute("y", y + ascent);
            if (chosen >= 8) {
                // Far from its dot: a leader line from the dot's edge to the label's nearest point.
                const lx = Math.min(Math.max(p.cx, x), x + width);
                const ly = Math.min(Math.max(p.cy, y), y + height);
                const d = Math.hypot(lx - p.cx, ly - p.cy) || 1;
                page.leaders.append(svg("line", { x1: p.cx + ((lx - p.cx) / d) * DOT_RADIUS,
                    y1: p.cy + ((ly - p.cy) / d) * DOT_RADIUS, x2: lx, y2: ly, "data-tag": p.number }));
            }
        }
        labelSpots = spotsNow;
    }

    // ---- the gateway's clock ----

    function clockUnsynchronised() {
        return Boolean(health && ((health.clock && health.clock.synced === false) || health.synced === false));
    }

    function gatewayNow() {
        return Date.now() + (clockOffset === null ? 0 : clockOffset);
    }

    // How old a message of the gateway's is, by the gateway's clock; nothing while that clock is
    // not synchronised (its ts may be 1970 or the last shutdown).
    function age(tag, long) {
        if (tag.unsynced || clockUnsynchronised()) {
            return long ? "gateway clock not synchronised" : "clock not synchronised";
        }
        return duration(gatewayNow() - tag.ts);
    }

    // ---- trouble: one list, from the status, the health message and what arrives ----

    function serialState() {
        // The newer of the two says it: the status topic and the health message both carry it.
        const fromStatus = status && status.online && typeof status.serial === "string" ? status.serial : null;
        const fromHealth = health && health.serial && typeof health.serial.state === "string"
            ? health.serial.state : null;
        if (fromStatus && (!fromHealth || statusAt >= healthAt)) return fromStatus;
        return fromHealth || fromStatus;
    }

    function troubles() {
        const list = [];
        if (!client || !client.connected || !watch) return list;
        if (status && !status.online) {
            list.push(["bad", "Gateway offline: its last will or its orderly stop said so."]);
        } else {
            const serial = serialState();
            if (serial === "lost") {
                list.push(["bad", "Serial line lost: the adapter is gone (unplugged, USB power); the gateway reopens it every second."]);
            } else if (serial === "silent") {
                list.push(["bad", "Serial line silent: the device sends no reports; the gateway sends it the start command again."]);
            } else if (serial === "opening") {
                list.push(["warn", "Serial line opening: no report yet."]);
            }
        }
        if (clockUnsynchronised()) {
            list.push(["warn", "Gateway clock not synchronised: the ages of its messages are not shown."]);
        }
        const quiet = Date.now() - (lastArrival || connectedAt);
        if (connectedAt && quiet > (lastArrival ? QUIET_MS : NOTHING_ARRIVES_MS)) {
            list.push(["warn", `Nothing arriving from the gateway for ${duration(quiet)}.`]);
        }
        return list;
    }

    function drawTrouble() {
        const list = troubles();
        page.trouble.replaceChildren(...list.map(([kind, text]) => {
            const item = document.createElement("li");
            item.className = kind;
            item.textContent = text;
            return item;
        }));
        page.trouble.hidden = list.length === 0;
        const worst = list.some(([kind]) => kind === "bad") ? "bad" : list.length ? "warn" : "";
        page.mapBox.dataset.trouble = worst;
    }

    function drawTable(numbers) {
        const stale = troubles().some(([kind]) => kind === "bad");
        const rows = numbers.map((number) => {
            const tag = tags.get(number);
            const row = document.createElement("tr");
            row.dataset.tag = number;
            row.className = !tag.present ? "absent" : stale ? "stale" : "";
            const [px, py] = placeOf(tag);
            const shown = (v) => (site ? v.toFixed(2) : String(v));
            let state = tag.present ? (inside(px, py) ? "present" : "present, outside the area") : "absent";
            // An offline gateway can say no more about its tags: what it said last is history.
            if (tag.present && status && !status.online) state += " when the gateway went offline";
            if (site && tag.present && tag.zones.length) {
                const names = tag.zones.map((id) => (site.zones.find((z) => z.id === id) || { name: id }).name);
                state += ", in " + names.join(", ");
            }
            const cells = [String(number), shown(px), shown(py), age(tag, true), state];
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
            page.serial.className = "";
        } else {
            if (status) {
                page.online.textContent = status.online ? "online" : "offline";
                page.online.className = status.online ? "good" : "bad";
            } else {
                page.online.textContent = watch && watch.statusTopic ? "no status yet" : "–";
                page.online.className = "";
            }
            const serial = status && !status.online ? null : serialState();
            page.serial.textContent = serial || "–";
            page.serial.className = serial === "streaming" ? "good" : serial === "opening" ? "warn"
                : serial ? "bad" : "";
        }
        if (!health || (!health.clock && health.synced === undefined)) {
            page.clock.textContent = "–";
            page.clock.className = "";
        } else if (clockUnsynchronised()) {
            page.clock.textContent = "not synchronised";
            page.clock.className = "warn";
        } else {
            page.clock.textContent = "synchronised";
            page.clock.className = "good";
        }
        drawHealth();
        drawTrouble();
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
            if (isCount(health.ts)) {
                items.push(["Health from", clockUnsynchronised() ? "gateway clock not synchronised"
                    : `${duration(gatewayNow() - health.ts)} ago`]);
            }
            group("Broker", health.broker);
            group("Serial", health.serial);
            // One story: when the status topic said something newer about the line, say so here.
            const serial = serialState();
            if (health.serial && serial && health.serial.state !== serial && items.length
                && items[items.length - 1][0] === "Serial") {
                items[items.length - 1][1] += ` (older than the status topic's "${serial}")`;
            }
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

    function onMessage(topic, payload, retained) {
        if (!watch) return;
        const text = new TextDecoder().decode(payload);
        if (topic.startsWith(watch.zonePrefix)) {
            const id = topic.slice(watch.zonePrefix.length);
            // A zone's events (…/events) are not its state.
            if (!id || id.includes("/")) return;
            if (text === "") {
                zoneTags.delete(id);
            } else {
                const inside = zoneMessage(id, text);
                if (!inside) return;
                zoneTags.set(id, inside);
            }
            drawSite();
        } else if (topic === watch.siteTopic) {
            const before = site;
            site = text === "" ? null : siteMessage(text);
            view = site ? siteView(site) : rawView();
            if (site && site.planProblem) setLine(page.notice, site.planProblem, "warning");
            if (before !== site) labelSpots = new Map();
            drawGrid();
            drawSite();
        } else if (topic.startsWith(watch.tagPrefix)) {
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
                if (!last || last.x !== message.x || last.y !== message.y) {
                    trail.push({ x: message.x, y: message.y, xm: message.xm, ym: message.ym });
                    if (trail.length > TRAIL_LENGTH) trail.shift();
                }
                tags.set(number, { ...message, trail });
            }
        } else if (topic === watch.healthTopic) {
            health = text === "" ? null : jsonObject(text);
            healthAt = Date.now();
            // Only a message that arrives as it is sent tells the gateway's clock: a retained
            // one may be hours old.
            if (health && !retained && isCount(health.ts)) clockOffset = health.ts - healthAt;
            drawGateway();
        } else if (watch.statusTopic && topic === watch.statusTopic) {
            const value = text === "" ? null : jsonObject(text);
            status = value && typeof value.online === "boolean" ? value : null;
            statusAt = Date.now();
            drawGateway();
        } else {
            return;
        }
        if (!arrived || (tags.size && page.notice.textContent.startsWith("No tag position"))) {
            if (!site || !site.planProblem) setLine(page.notice, "");
        }
        if (!arrived) {
            page.connection.textContent = page.connection.textContent.replace(
                "; waiting for the gateway's messages.", ".");
        }
        arrived = true;
        lastArrival = Date.now();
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
        healthAt = 0;
        statusAt = 0;
        lastArrival = 0;
        connectedAt = 0;
        clockOffset = null;
        site = null;
        zoneTags = new Map();
        view = rawView();
        labelSpots = new Map();
        drawGrid();
        drawSite();
        watch = {
            device,
            statusTopic,
            tagPrefix: `positioning/${device}/tags/`,
            healthTopic: `positioning/${device}/health`,
            siteTopic: `positioning/${device}/site`,
            zonePrefix: `positioning/${device}/zones/`,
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
            setLine(page.connection, `Connected to the broker at ${address}; device "${device}"` +
                (arrived ? "." : "; waiting for the gateway's messages."), "ok");
            drawGateway();
            connectedAt = Date.now();
            const topics = [watch.tagPrefix + "+", watch.healthTopic, watch.siteTopic,
                watch.zonePrefix + "+"];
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
                        `${device}/#. The page keeps waiting and fills as messages come: a ` +
                        "broker that keeps retained messages per node (RabbitMQ 3.10) gives a new " +
                        "subscription none, so the tags appear as the gateway publishes them.",
                        "warning");
                } else if (tags.size === 0) {
                    // The gateway is there (its status or health came), its stream is not.
                    setLine(page.notice, `No tag position arrives from "${device}": the gateway ` +
                        "runs without GATEWAY_STREAM=on, or none of its tags has reported yet.",
                        "warning");
                }
            }, NOTHING_ARRIVES_MS);
        });
        own.on("message", (topic, payload, packet) => {
            if (client === own) onMessage(topic, payload, Boolean(packet && packet.retain));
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
        drawTrouble();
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
