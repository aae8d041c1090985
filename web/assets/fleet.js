// SPDX-License-Identifier: Apache-2.0
// The fleet page: a marker and a row per device, changed in place by the
// server's live events.
'use strict';

(async function () {
    const config = await web.getJSON('/api/config');
    web.setServerNow(config.now);
    web.showLogout(config);
    const map = web.makeMap(document.getElementById('map'), config);
    const tbody = document.querySelector('#devices tbody');
    // Every marker, in one layer: taken off the map while the first list
    // loads, so that the map draws them once rather than once each. The
    // layer carries the one tooltip and the one click handler of them all:
    // 10,000 markers with a tooltip and a handler each take the browser
    // longer to make than to draw.
    const markers = L.featureGroup().addTo(map);
    markers.bindTooltip((layer) => web.el('span', layer.options.imei));
    markers.on('click', (e) => window.location.assign('/devices/' + encodeURIComponent(e.layer.options.imei)));
    // imei -> {row, state, texts, tr, cells, marker, shown}; a row's
    // elements are made when it first comes into view.
    const devices = new Map();
    let sortKey = 'imei', sortUp = true, filterText = '';
    // The rows the filter lets through, in the sort's order. Only those in
    // and near the view are in the table: a browser takes seconds to lay
    // out 10,000 rows, and no time to lay out a screenful.
    let order = [];
    const kRowHeight = 20;
    const kSpare = 20;
    const wrap = document.getElementById('table-wrap');
    const above = web.el('tr', null, 'spacer'), below = web.el('tr', null, 'spacer');
    for (const spacer of [above, below])
        spacer.appendChild(web.el('td')).colSpan = 11;

    function peer(row) {
        if (!row.address)
            return '-';
        const host = row.address.includes(':') ? '[' + row.address + ']' : row.address;
        return row.port ? host + ':' + row.port : host;
    }
    function cellTexts(row, state) {
        return [
            row.imei, state, web.stamp(row.online ? row.since : row.last_seen), peer(row),
            row.online ? String(row.pid) : '-', web.stamp(row.report_time),
            row.position !== null ? row.position : '-',
            row.event_time ? web.stamp(row.event_time) + ' ' + row.event_kind : '-',
            row.reports_24h === undefined ? '-' : String(row.reports_24h), String(row.bytes),
            row.status ? row.status : '-',
        ];
    }
    function sortValue(d) {
        const r = d.row;
        switch (sortKey) {
        case 'state': return d.state;
        case 'since': return r.online ? r.since : r.last_seen;
        case 'position': return r.lat === null ? -1000 : r.lat;
        case 'address': return r.address;
        case 'status': return r.status || '';
        default: return r[sortKey] === undefined ? 0 : r[sortKey];
        }
    }
    function matches(d) {
        return !filterText || d.texts.some((t) => t.toLowerCase().includes(filterText));
    }

    // Puts the texts into the row's cells, where they differ.
    function fillCells(d) {
        for (let i = 1; i < d.texts.length; i++)
            if (d.cells[i].textContent !== d.texts[i])
                d.cells[i].textContent = d.texts[i];
        d.cells[1].className = 'state-' + d.state;
    }

    // The row's elements, made the first time it is shown.
    function rowElement(d) {
        if (!d.tr) {
            const tr = web.el('tr');
            tr.dataset.imei = d.row.imei;
            const cells = [];
            for (let i = 0; i < 11; i++) {
                const td = web.el('td');
                if (i === 0) {
                    const a = web.el('a', d.row.imei);
                    a.href = '/devices/' + encodeURIComponent(d.row.imei);
                    td.appendChild(a);
                }
                cells.push(td);
                tr.appendChild(td);
            }
            d.tr = tr;
            d.cells = cells;
            fillCells(d);
        }
        return d.tr;
    }

    function show(row) {
        let d = devices.get(row.imei);
        if (!d) {
            d = {row: row, tr: null, cells: null, texts: null, marker: null, state: '', shown: false};
            devices.set(row.imei, d);
        } else if (row.reports_24h === undefined) {
            // A live row carries no count of the last day: the one loaded
            // stands, with this report added.
            row.reports_24h = (d.row.reports_24h || 0) + (row.report_time > d.row.report_time ? 1 : 0);
        }
        d.row = row;
        d.state = web.state(row, config.silent_after);
        d.texts = cellTexts(row, d.state);
        if (d.tr)
            fillCells(d);
        const shown = matches(d);
        const changed = shown !== d.shown;
        d.shown = shown;
        if (row.lat !== null) {
            const colour = web.stateColour[d.state];
            if (!d.marker) {
                d.marker = L.circleMarker([row.lat, row.lon],
                    {radius: 6, weight: 2, fillOpacity: 0.85, color: colour, fillColor: colour, imei: row.imei});
            } else {
                d.marker.setLatLng([row.lat, row.lon]);
                if (d.marker.options.color !== colour)
                    d.marker.setStyle({color: colour, fillColor: colour});
            }
            if (!d.shown)
                markers.removeLayer(d.marker);
            else if (!markers.hasLayer(d.marker))
                markers.addLayer(d.marker);
        }
        return changed;
    }

    function render() {
        const first = Math.max(0, Math.floor(wrap.scrollTop / kRowHeight) - kSpare);
        const last = Math.min(order.length, first + Math.ceil(wrap.clientHeight / kRowHeight) + 2 * kSpare);
        above.firstChild.style.height = (first * kRowHeight) + 'px';
        below.firstChild.style.height = ((order.length - last) * kRowHeight) + 'px';
        tbody.replaceChildren(above, ...order.slice(first, last).map(rowElement), below);
    }
    let renderQueued = false;
    wrap.addEventListener('scroll', () => {
        if (!renderQueued) {
            renderQueued = true;
            requestAnimationFrame(() => {
                renderQueued = false;
                render();
            });
        }
    });

    function count() {
        let online = 0;
        for (const d of devices.values())
            if (d.state !== 'offline')
                online++;
        document.getElementById('online-count').textContent = online + ' of ' + devices.size + ' online';
    }

    function sort() {
        const list = Array.from(devices.values());
        list.sort((a, b) => {
            const x = sortValue(a), y = sortValue(b);
            const c = x < y ? -1 : x > y ? 1 : a.row.imei < b.row.imei ? -1 : 1;
            return sortUp ? c : -c;
        });
        order = list.filter((d) => d.shown);
        render();
        for (const th of document.querySelectorAll('#devices th'))
            th.className = th.dataset.key === sortKey ? (sortUp ? 'sorted-up' : 'sorted-down') : '';
    }

    // The steps of the first load, for the benchmark's breakdown.
    const steps = {};
    async function load() {
        steps.asked = steps.asked || performance.now();
        const data = await web.getJSON('/api/devices');
        steps.fetched = steps.fetched || performance.now();
        web.setServerNow(data.now);
        // The markers go on the map once, not one by one.
        markers.remove();
        for (const row of data.devices) {
            const d = devices.get(row.imei);
            // A live event may have brought a newer row while this loaded.
            if (!d || d.row.last_seen <= row.last_seen)
                show(row);
        }
        steps.rows = steps.rows || performance.now();
        sort();
        steps.table = steps.table || performance.now();
        markers.addTo(map);
        steps.markers = steps.markers || performance.now();
        count();
        const placed = Array.from(devices.values()).filter((d) => d.marker).map((d) => d.marker.getLatLng());
        if (placed.length && !load.fitted) {
            map.fitBounds(L.latLngBounds(placed).pad(0.1), {maxZoom: 14});
            load.fitted = true;
        }
        document.body.dataset.loaded = String(devices.size);
        // When the map has drawn the markers too (its canvas draws at the
        // next frame): what the benchmark measures.
        requestAnimationFrame(() => requestAnimationFrame(() => {
            if (window.fleetDrawnMs === undefined) {
                window.fleetSteps = steps;
                window.fleetDrawnMs = performance.now();
            }
        }));
    }

    for (const th of document.querySelectorAll('#devices th'))
        th.addEventListener('click', () => {
            sortUp = sortKey === th.dataset.key ? !sortUp : true;
            sortKey = th.dataset.key;
            sort();
        });
    document.getElementById('filter').addEventListener('input', (e) => {
        filterText = e.target.value.trim().toLowerCase();
        for (const d of devices.values())
            show(d.row);
        sort();
    });

    // The stream opens first, so that nothing stored while the list loads
    // is missed.
    const stream = web.liveStream();
    stream.addEventListener('device', (e) => {
        // A new device, or one the filter now takes or leaves, changes
        // which rows there are; any other change is made in its cells.
        if (show(JSON.parse(e.data).row))
            sort();
        count();
    });
    stream.addEventListener('reload', () => load());
    await load();
    // The silent ones become so without any file changing.
    setInterval(() => {
        let changed = false;
        for (const d of devices.values())
            if (d.state !== web.state(d.row, config.silent_after))
                changed = show(d.row) || changed;
        if (changed)
            sort();
        count();
    }, 10000);
    // The counts of the last day move without an event.
    setInterval(load, 300000);

    // For tests and for the curious: where a device's marker stands.
    window.fleetView = {
        markerOf: (imei) => {
            const d = devices.get(imei);
            if (!d || !d.marker)
                return null;
            const p = d.marker.getLatLng();
            return [p.lat, p.lng];
        },
    };
})();
