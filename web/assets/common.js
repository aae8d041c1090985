// SPDX-License-Identifier: Apache-2.0
// What both pages share: building elements from text (never from markup),
// the server's JSON, the map with its graticule, and the devices' states.
'use strict';

const web = {};

// An element whose content is text: whatever a tracker or a file said
// stays text.
web.el = function (tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null)
        e.textContent = String(text);
    if (className)
        e.className = className;
    return e;
};

web.getJSON = async function (url) {
    const response = await fetch(url, {credentials: 'same-origin', cache: 'no-store'});
    if (response.status === 401 || response.redirected) {
        window.location.assign('/login');
        throw new Error('login needed');
    }
    const body = await response.json();
    if (!response.ok)
        throw new Error(body.error || String(response.status));
    return body;
};

web.stamp = function (t) {
    if (!t)
        return '-';
    return new Date(t * 1000).toISOString().replace('.000Z', 'Z');
};

// The server's clock, as near as the page can tell: the states and the
// silent limit are of its time.
web.clockOffset = 0;
web.setServerNow = function (now) {
    web.clockOffset = now - Date.now() / 1000;
};
web.now = function () {
    return Date.now() / 1000 + web.clockOffset;
};

// online: a server process serves it and it reports; silent: served but
// without a report for longer than the limit; offline: not served.
web.state = function (row, silentAfter) {
    if (!row.online)
        return 'offline';
    const last = Math.max(row.report_stored || 0, row.since || 0);
    return web.now() - last > silentAfter ? 'silent' : 'online';
};
web.stateColour = {online: '#1a7f37', silent: '#d97706', offline: '#6b7280'};

// A graticule fine enough to read positions off the plain background, drawn
// again at every move: about four to ten lines across the view.
const kSteps = [30, 10, 5, 2, 1, 0.5, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001, 0.0005, 0.0002, 0.0001];
function drawGraticule(map, layer) {
    layer.clearLayers();
    const b = map.getBounds();
    const span = Math.max(b.getNorth() - b.getSouth(), (b.getEast() - b.getWest()) / 2);
    let step = kSteps[0];
    for (const s of kSteps)
        if (span / s <= 10)
            step = s;
    const south = Math.max(-90, Math.floor(b.getSouth() / step) * step);
    const north = Math.min(90, Math.ceil(b.getNorth() / step) * step);
    const west = Math.floor(b.getWest() / step) * step;
    const east = Math.ceil(b.getEast() / step) * step;
    const style = {color: '#9aa5b1', weight: 1, opacity: 0.7, interactive: false};
    for (let lat = south; lat <= north + step / 2; lat += step)
        L.polyline([[lat, west], [lat, east]], style).addTo(layer);
    for (let lon = west; lon <= east + step / 2; lon += step)
        L.polyline([[south, lon], [north, lon]], style).addTo(layer);
}

web.makeMap = function (container, config) {
    const map = L.map(container, {preferCanvas: true, worldCopyJump: true, minZoom: 1});
    map.setView([20, 0], 2);
    if (config.tile_url) {
        L.tileLayer(config.tile_url, {maxZoom: 19}).addTo(map);
    } else {
        container.classList.add('plain');
        const graticule = L.layerGroup().addTo(map);
        map.on('moveend zoomend resize', () => drawGraticule(map, graticule));
        drawGraticule(map, graticule);
    }
    L.control.scale({imperial: false}).addTo(map);
    return map;
};

// A tooltip made of text, never markup.
web.textTooltip = function (layer, text) {
    layer.bindTooltip(() => web.el('span', text));
};

web.showLogout = function (config) {
    const form = document.getElementById('logout');
    if (form && config.logins) {
        form.hidden = false;
        if (config.user)
            form.insertBefore(web.el('span', config.user + ' '), form.firstChild);
    }
};

// The live stream of stored lines, with the page's indicator of whether it
// is open.
web.liveStream = function () {
    const live = document.getElementById('live');
    const stream = new EventSource('/api/events');
    stream.addEventListener('hello', () => {
        live.textContent = 'live';
        live.className = 'live-on';
    });
    stream.onerror = () => {
        live.textContent = 'not live';
        live.className = 'live-off';
    };
    return stream;
};
