// SPDX-License-Identifier: Apache-2.0
// A device's page: its track for a range, the events on it, its status, its
// latest answers, and the command box; kept live by the server's events.
'use strict';

(async function () {
    const imei = decodeURIComponent(window.location.pathname.split('/').pop());
    if (!/^[0-9A-F]{16}$/.test(imei))
        return;
    document.getElementById('imei').textContent = imei;
    document.title = imei;
    const config = await web.getJSON('/api/config');
    web.setServerNow(config.now);
    web.showLogout(config);
    const map = web.makeMap(document.getElementById('map'), config);
    const trackLayer = L.featureGroup().addTo(map);
    let lastLine = null;      // the polyline the live positions extend
    let lastTime = 0;         // the stamp of the newest position shown
    let current = null;       // the marker of the newest position
    let row = null;

    const fromInput = document.getElementById('from');
    const toInput = document.getElementById('to');
    function localValue(t) {
        const d = new Date(t * 1000);
        const pad = (n) => String(n).padStart(2, '0');
        return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' + pad(d.getHours()) +
               ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
    }
    function inputTime(input) {
        if (!input.value)
            return 0;
        const t = new Date(input.value).getTime();
        return Number.isNaN(t) ? 0 : Math.floor(t / 1000);
    }
    fromInput.value = localValue(web.now() - 86400);

    function placeCurrent(lat, lon) {
        if (!current) {
            current = L.circleMarker([lat, lon], {radius: 8, weight: 3, color: '#1d4ed8', fillColor: '#60a5fa',
                                                  fillOpacity: 1}).addTo(map);
            web.textTooltip(current, imei);
        } else {
            current.setLatLng([lat, lon]);
        }
    }

    async function loadTrack() {
        const info = document.getElementById('track-info');
        const params = new URLSearchParams();
        params.set('from', String(inputTime(fromInput)));
        if (inputTime(toInput))
            params.set('to', String(inputTime(toInput)));
        let geo;
        try {
            geo = await web.getJSON('/api/devices/' + imei + '/positions?' + params.toString());
        } catch (e) {
            info.textContent = e.message;
            return;
        }
        trackLayer.clearLayers();
        lastLine = null;
        const events = document.getElementById('events');
        events.replaceChildren();
        let fixes = 0;
        for (const f of geo.features) {
            const g = f.geometry, p = f.properties || {};
            if (g.type === 'LineString' || (g.type === 'Point' && p.times)) {
                const points = g.type === 'Point' ? [g.coordinates] : g.coordinates;
                const latlngs = points.map((c) => [c[1], c[0]]);
                lastLine = L.polyline(latlngs, {color: '#1d4ed8', weight: 3}).addTo(trackLayer);
                fixes += latlngs.length;
                const times = p.times || [];
                if (times.length) {
                    const t = Date.parse(times[times.length - 1]) / 1000;
                    if (t >= lastTime) {
                        lastTime = t;
                        const c = latlngs[latlngs.length - 1];
                        placeCurrent(c[0], c[1]);
                    }
                }
            } else if (g.type === 'Point') {
                const kind = p.kind || p.event || 'event';
                const m = L.circleMarker([g.coordinates[1], g.coordinates[0]], {radius: 6, color: '#b91c1c',
                                                                               fillColor: '#f87171', fillOpacity: 1});
                web.textTooltip(m, (p.time || '') + ' ' + kind);
                m.addTo(trackLayer);
                events.appendChild(web.el('li', (p.time || '') + ' ' + kind));
            }
        }
        info.textContent = fixes + ' positions';
        document.body.dataset.positions = String(fixes);
        if (trackLayer.getLayers().length)
            map.fitBounds(trackLayer.getBounds().pad(0.2), {maxZoom: 16});
    }

    function showRow(r) {
        row = r;
        const state = web.state(r, config.silent_after);
        const s = document.getElementById('state');
        s.textContent = state;
        s.className = 'state-' + state;
        document.getElementById('status').textContent = r.status === null ? '-' : r.status;
        document.getElementById('last-report').textContent =
            'Last report ' + web.stamp(r.report_time) + (r.position !== null ? ' at ' + r.position : '');
        // A new position extends the track while its range is open-ended.
        if (r.lat !== null && r.report_time > lastTime && !inputTime(toInput)) {
            lastTime = r.report_time;
            if (!lastLine)
                lastLine = L.polyline([], {color: '#1d4ed8', weight: 3}).addTo(trackLayer);
            lastLine.addLatLng([r.lat, r.lon]);
            placeCurrent(r.lat, r.lon);
        }
        if (current)
            current.setStyle({color: web.stateColour[state]});
    }

    function showResponses(lines) {
        const list = document.getElementById('responses');
        list.replaceChildren(...lines.slice().reverse().map((line) => web.el('li', line)));
    }

    async function loadDevice() {
        const data = await web.getJSON('/api/devices/' + imei);
        web.setServerNow(data.now);
        showRow(data.row);
        showResponses(data.responses);
    }

    if (config.commands) {
        const form = document.getElementById('command');
        form.hidden = false;
        form.addEventListener('submit', async (e) => {
            e.preventDefault();
            const input = document.getElementById('command-text');
            const result = document.getElementById('command-result');
            const body = new URLSearchParams();
            body.set('command', input.value);
            const response = await fetch('/api/devices/' + imei + '/commands', {
                method: 'POST', credentials: 'same-origin', body: body,
            });
            let answer = {};
            try {
                answer = await response.json();
            } catch (err) {
                answer = {error: String(response.status)};
            }
            if (response.ok) {
                result.textContent = 'Queued: ' + input.value + '. The answer shows below when the tracker gives it.';
                result.className = 'ok';
                input.value = '';
            } else {
                result.textContent = 'Refused: ' + (answer.error || response.status);
                result.className = 'refused';
            }
        });
    }

    document.getElementById('range').addEventListener('submit', (e) => {
        e.preventDefault();
        lastTime = 0;
        loadTrack();
    });

    const stream = web.liveStream();
    stream.addEventListener('device', async (e) => {
        const data = JSON.parse(e.data);
        if (data.row.imei !== imei)
            return;
        showRow(data.row);
        if (data.changed.includes('response'))
            showResponses((await web.getJSON('/api/devices/' + imei)).responses);
    });
    stream.addEventListener('reload', () => loadDevice());
    await loadTrack();
    await loadDevice();
    document.body.dataset.loaded = 'yes';
    setInterval(() => {
        if (row)
            showRow(row);
    }, 10000);
})();
