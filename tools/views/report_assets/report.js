// Draws the svtrace report from the JSON in #report-data. Plain DOM and SVG;
// text from the trace is only ever set as text, never parsed as markup.
(function () {
  "use strict";
  var errors = [];
  function fail(message) {
    errors.push(String(message));
    document.body.setAttribute("data-report-errors", String(errors.length));
    var box = document.getElementById("report-errors");
    if (!box) {
      box = document.createElement("div");
      box.id = "report-errors";
      document.body.insertBefore(box, document.body.firstChild);
    }
    box.textContent = "The report could not be drawn completely:\n" + errors.join("\n");
  }
  window.addEventListener("error", function (e) { fail(e.message || "error"); });
  document.addEventListener("securitypolicyviolation", function (e) { fail("blocked " + e.blockedURI); });

  var SVG = "http://www.w3.org/2000/svg";
  var PALETTE = ["#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2", "#edc948", "#b07aa1",
                 "#ff9da7", "#9c755f", "#bab0ac", "#2f4b7c", "#a05195"];
  function color(i) { return PALETTE[i % PALETTE.length]; }

  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    for (var k in attrs || {}) e.setAttribute(k, attrs[k]);
    (children || []).forEach(function (c) {
      e.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    });
    return e;
  }
  function sv(tag, attrs, text) {
    var e = document.createElementNS(SVG, tag);
    for (var k in attrs || {}) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function titled(node, text) { node.appendChild(sv("title", {}, text)); return node; }

  function num(v) {
    if (v === null || v === undefined) return "-";
    if (Math.abs(v) >= 100 || Number.isInteger(v)) return Math.round(v).toLocaleString("en-US");
    return v.toPrecision(3);
  }
  function bytes(v) {
    var units = ["B", "KB", "MB", "GB", "TB"], i = 0;
    while (Math.abs(v) >= 1000 && i < units.length - 1) { v /= 1000; i++; }
    return (i ? v.toPrecision(3) : Math.round(v)) + " " + units[i];
  }
  function si(v) {
    var units = ["", "k", "M", "G", "T"], i = 0;
    while (Math.abs(v) >= 1000 && i < units.length - 1) { v /= 1000; i++; }
    return (Math.abs(v) < 10 && i ? v.toFixed(1) : Math.round(v)) + units[i];
  }

  var D = JSON.parse(document.getElementById("report-data").textContent);
  var NS = D.ns_per_unit;
  function dur(units) {
    var ns = units * NS;
    if (ns < 1e3) return num(ns) + " ns";
    if (ns < 1e6) return (ns / 1e3).toPrecision(3) + " µs";
    if (ns < 1e9) return (ns / 1e6).toPrecision(3) + " ms";
    return (ns / 1e9).toPrecision(4) + " s";
  }
  function secs(units) { return (units * NS / 1e9).toFixed(3) + " s"; }
  var B = D.axis.buckets, W = D.axis.width;
  var used = Math.max(1, Math.min(B, Math.ceil((D.duration + 1) / W)));  // buckets that hold the trace
  // Seconds of trace in bucket i: the last one may be covered only in part.
  function bucketSeconds(i) {
    var covered = i < used - 1 ? W : Math.max(1, D.duration - (used - 1) * W);
    return Math.min(W, covered) * NS / 1e9;
  }

  // A time chart frame: returns helpers to place values of bucket i.
  function frame(height, ymax, ylabel) {
    var w = 1000, h = height, left = 58, right = 10, top = 18, bottom = 22;
    var svg = sv("svg", { viewBox: "0 0 " + w + " " + h, role: "img" });
    var pw = w - left - right, ph = h - top - bottom;
    ymax = ymax > 0 ? ymax : 1;
    for (var t = 0; t <= 4; t++) {
      var y = top + ph - ph * t / 4;
      svg.appendChild(sv("line", { x1: left, x2: w - right, y1: y, y2: y, stroke: "#e4e7ec" }));
      svg.appendChild(sv("text", { x: left - 6, y: y + 4, "text-anchor": "end" }, si(ymax * t / 4)));
    }
    for (var k = 0; k <= 5; k++) {
      var x = left + pw * k / 5;
      svg.appendChild(sv("text", { x: x, y: h - 6, "text-anchor": k === 0 ? "start" : k === 5 ? "end" : "middle" },
                         secs(used * W * k / 5)));
    }
    if (ylabel) svg.appendChild(sv("text", { x: left, y: 11 }, ylabel));
    return {
      svg: svg,
      x: function (i) { return left + pw * i / used; },
      bw: pw / used,
      y: function (v) { return top + ph - ph * Math.min(v, ymax) / ymax; },
      base: top + ph,
    };
  }
  function legend(names) {
    return el("div", { class: "legend" }, names.map(function (n, i) {
      var s = el("span", {}, [n]);
      s.style.setProperty("--c", color(i));
      return s;
    }));
  }

  // Stacked bars per bucket; values are per-second rates of the series.
  function stacked(target, series, ylabel, empty) {
    var totals = [];
    for (var i = 0; i < used; i++) {
      totals[i] = 0;
      series.forEach(function (s) { totals[i] += s.values[i] / bucketSeconds(i); });
    }
    var ymax = Math.max.apply(null, totals.concat([0]));
    if (ymax === 0 && empty) { target.appendChild(el("p", { class: "note" }, [empty])); return; }
    var f = frame(210, ymax * 1.05, ylabel);
    for (var b = 0; b < used; b++) {
      var acc = 0, g = sv("g");
      series.forEach(function (s, k) {
        var v = s.values[b] / bucketSeconds(b);
        if (v <= 0) return;
        g.appendChild(sv("rect", { x: f.x(b), width: Math.max(f.bw - 0.5, 0.5), y: f.y(acc + v),
                                   height: Math.max(f.y(acc) - f.y(acc + v), 0.5), fill: color(k) }));
        acc += v;
      });
      titled(g, secs(b * W) + ": " + series.map(function (s) {
        return s.name + " " + num(s.values[b]);
      }).filter(function (t, k) { return series[k].values[b] > 0; }).join(", "));
      f.svg.appendChild(g);
    }
    target.appendChild(f.svg);
    target.appendChild(legend(series.map(function (s) { return s.name; })));
  }

  // ---- Summary ----
  document.getElementById("source").textContent = D.source + " · first event at " + D.first_ts + " · " +
      dur(D.duration) + " · " + B + " buckets of " + dur(W);
  var totalEvents = 0, totalFailures = 0, totalDecode = 0, totalBytes = 0;
  D.stats.forEach(function (r) { totalEvents += r.count; totalFailures += r.failures; totalDecode += r.undecoded; totalBytes += r.bytes; });
  var cards = document.querySelector("#summary .cards");
  [["events", num(totalEvents)], ["duration", dur(D.duration)],
   ["events/s", D.duration ? num(totalEvents / (D.duration * NS / 1e9)) : "-"], ["payload", bytes(totalBytes)],
   ["failures", num(totalFailures), totalFailures > 0], ["undecoded", num(totalDecode), totalDecode > 0],
   ["spans paired", num(D.counts.spans)], ["starts without end", num(D.counts.starts_without_end)],
   ["ends without start", num(D.counts.ends_without_start)], ["event names", num(D.stats.length)]]
    .forEach(function (c) {
      cards.appendChild(el("div", { class: "card" + (c[2] ? " bad" : "") },
                           [el("div", { class: "v" }, [c[1]]), el("div", { class: "k" }, [c[0]])]));
    });

  // ---- Event rate ----
  stacked(document.querySelector("#rates .chart"),
          D.groups.map(function (g) { return { name: g.name, values: g.events }; }), "events/s");

  // ---- Failures ----
  var failSeries = D.groups.filter(function (g) { return g.failures.some(function (v) { return v > 0; }); })
      .map(function (g) { return { name: g.name + " failures", values: g.failures }; });
  failSeries.push({ name: "undecoded", values: D.undecoded });
  stacked(document.querySelector("#failures .chart"), failSeries, "per s", "No failures and no undecoded events.");

  // ---- Spans ----
  var spansBody = document.querySelector("#spans .body");
  var order = D.spans.slice().sort(function (a, b) { return b.count - a.count; });
  var head = el("tr", {}, ["kind", "count", "p50", "p90", "p99", "max", "mean", "no end", "no start"]
      .map(function (h) { return el("th", {}, [h]); }));
  var table = el("table", {}, [el("thead", {}, [head]), el("tbody", {}, order.map(function (s) {
    return el("tr", {}, [el("td", {}, [s.kind]), el("td", {}, [num(s.count)]), el("td", {}, [dur(s.p50)]),
      el("td", {}, [dur(s.p90)]), el("td", {}, [dur(s.p99)]), el("td", {}, [dur(s.max)]),
      el("td", {}, [dur(s.mean)]), el("td", {}, [num(s.no_end)]), el("td", {}, [num(s.no_start)])]);
  }))]);
  spansBody.appendChild(table);
  spansBody.appendChild(el("p", { class: "note" }, ["Quantiles from a streaming sketch (within 1 %); ",
      "\"no end\" and \"no start\" count events of the kind whose partner never came."]));
  var grid = el("div", { class: "spans" });
  order.forEach(function (s, index) {
    var box = el("div", { class: "kind" }, [el("h3", {}, [s.kind]),
      el("div", { class: "q" }, [num(s.count) + " spans · p50 " + dur(s.p50) + " · p99 " + dur(s.p99) + " · max " + dur(s.max)])]);
    if (s.histogram.length) {
      var lo = s.histogram[0][0], hi = s.histogram[s.histogram.length - 1][0], n = hi - lo + 1;
      var counts = {}, peak = 0;
      s.histogram.forEach(function (h) { counts[h[0]] = h[1]; peak = Math.max(peak, h[1]); });
      var w = 400, h = 90, svg = sv("svg", { viewBox: "0 0 " + w + " " + h });
      for (var k = 0; k < n; k++) {
        var c = counts[lo + k] || 0, x = 4 + (w - 8) * k / n, bh = c ? Math.max(1, (h - 22) * c / peak) : 0;
        var lower = lo + k < 0 ? 0 : Math.pow(2, lo + k);
        svg.appendChild(titled(sv("rect", { x: x, width: Math.max((w - 8) / n - 1, 1), y: h - 16 - bh, height: bh,
                                            fill: color(index) }),
                               dur(lower) + " – " + dur(lo + k < 0 ? 1 : Math.pow(2, lo + k + 1)) + ": " + num(c)));
      }
      svg.appendChild(sv("text", { x: 4, y: h - 3 }, dur(lo < 0 ? 0 : Math.pow(2, lo))));
      svg.appendChild(sv("text", { x: w - 4, y: h - 3, "text-anchor": "end" }, dur(Math.pow(2, hi + 1))));
      box.appendChild(svg);
    }
    if (s.slowest.length) {
      box.appendChild(el("div", { class: "q" }, ["slowest:"]));
      box.appendChild(el("ol", {}, s.slowest.map(function (x) {
        return el("li", {}, [dur(x.dur) + " at " + secs(x.at) + " · " + x.entity +
                             (x.title !== s.kind ? " · " + x.title : "")]);
      })));
    }
    grid.appendChild(box);
  });
  spansBody.appendChild(grid);

  // ---- States ----
  var statesBody = document.querySelector("#states .body");
  if (!D.states.length) {
    statesBody.appendChild(el("p", { class: "note" }, ["No state changes in this trace."]));
  } else {
    var rowH = 22, labelW = 220, w = 1000, h = D.states.length * rowH + 24;
    var svg = sv("svg", { viewBox: "0 0 " + w + " " + h });
    var pw = w - labelW - 10;
    // One colour per state value, the same for every entity.
    var stateNames = [];
    D.states.forEach(function (e) { e.states.forEach(function (s) { if (stateNames.indexOf(s) < 0) stateNames.push(s); }); });
    // By value; states named by --names, by name.
    stateNames.sort(function (a, b) {
      if (a === "other" || b === "other") return a === b ? 0 : a === "other" ? 1 : -1;
      var x = Number(a), y = Number(b);
      return isNaN(x) || isNaN(y) ? (a < b ? -1 : a > b ? 1 : 0) : x - y;
    });
    D.states.forEach(function (e, r) {
      var y = r * rowH + 2;
      svg.appendChild(sv("text", { x: 4, y: y + 14 }, e.entity + " (" + e.group + ")"));
      for (var b = 0; b < used; b++) {
        var best = -1, bestT = 0, all = 0;
        e.time.forEach(function (t, k) { all += t[b]; if (t[b] > bestT) { bestT = t[b]; best = k; } });
        if (best < 0) continue;
        svg.appendChild(titled(sv("rect", { x: labelW + pw * b / used, y: y, width: Math.max(pw / used, 0.5), height: rowH - 4,
                                            fill: color(stateNames.indexOf(e.states[best])),
                                            opacity: (0.45 + 0.55 * bestT / all).toFixed(2) }),
                               secs(b * W) + ": state " + e.states[best] + " " + Math.round(100 * bestT / all) + " % of the bucket"));
      }
    });
    for (var k = 0; k <= 5; k++)
      svg.appendChild(sv("text", { x: labelW + pw * k / 5, y: h - 6, "text-anchor": k === 0 ? "start" : k === 5 ? "end" : "middle" },
                         secs(used * W * k / 5)));
    statesBody.appendChild(svg);
    statesBody.appendChild(legend(stateNames.map(function (s) { return s === "other" ? "other states" : "state " + s; })));
    statesBody.appendChild(el("p", { class: "note" }, ["Each bucket shows the state held longest in it (fainter when it held " +
        "for less of the bucket). The state before an entity's first change is drawn from the start of the trace."]));
  }

  // ---- Traffic ----
  var trafficBody = document.querySelector("#traffic .body");
  if (!D.traffic.length) {
    trafficBody.appendChild(el("p", { class: "note" }, ["No socket or connection byte counts in this trace."]));
  } else {
    ["sent", "received"].forEach(function (dir) {
      var list = D.traffic.filter(function (t) { return t["total_" + dir] > 0; })
          .sort(function (a, b) { return b["total_" + dir] - a["total_" + dir]; });
      if (!list.length) return;
      var top = list.slice(0, 8), rest = list.slice(8);
      var series = top.map(function (t) { return { name: t.entity + " (" + t.group + ")", values: t[dir] }; });
      if (rest.length) {
        var sum = new Array(B).fill(0);
        rest.forEach(function (t) { t[dir].forEach(function (v, i) { sum[i] += v; }); });
        series.push({ name: rest.length + " more", values: sum });
      }
      trafficBody.appendChild(el("h3", {}, ["Bytes " + dir + " per second"]));
      stacked(trafficBody, series, "B/s");
    });
  }

  // ---- Events table, sortable ----
  var statsBody = document.querySelector("#stats .body");
  var cols = [["name", "event", "s"], ["group", "group", "s"], ["count", "count", "n"], ["bytes", "bytes", "n"],
              ["failures", "failures", "n"], ["undecoded", "undecoded", "n"], ["rate", "events/s", "n"],
              ["first", "first", "n"], ["last", "last", "n"]];
  var sortKey = "count", ascending = false;
  var thead = el("thead"), tbody = el("tbody");
  var headRow = el("tr");
  cols.forEach(function (c) {
    var th = el("th", { "data-key": c[0] }, [c[1]]);
    th.addEventListener("click", function () {
      if (sortKey === c[0]) ascending = !ascending; else { sortKey = c[0]; ascending = c[2] === "s"; }
      draw();
    });
    headRow.appendChild(th);
  });
  thead.appendChild(headRow);
  function cell(r, c) {
    var v = r[c[0]];
    if (c[0] === "name") return v === null ? "(unknown id)" : v;
    if (c[0] === "bytes") return bytes(v);
    if (c[0] === "first" || c[0] === "last") return secs(v);
    return c[2] === "n" ? num(v) : v;
  }
  function draw() {
    var rows = D.stats.slice().sort(function (a, b) {
      var x = a[sortKey], y = b[sortKey];
      if (x === null) x = ascending ? Infinity : -Infinity;
      if (y === null) y = ascending ? Infinity : -Infinity;
      var r = typeof x === "string" ? x.localeCompare(y) : x - y;
      return ascending ? r : -r;
    });
    tbody.textContent = "";
    rows.forEach(function (r) {
      tbody.appendChild(el("tr", { class: r.failures || r.undecoded ? "bad" : "" }, cols.map(function (c) {
        return el("td", { class: c[0] === "name" ? "name" : (c[0] === "failures" || c[0] === "undecoded") && r[c[0]] > 0 ? "fail" : "" },
                  [String(cell(r, c))]);
      })));
    });
    Array.prototype.forEach.call(headRow.children, function (th) {
      th.className = th.getAttribute("data-key") === sortKey ? "sorted" + (ascending ? " asc" : "") : "";
    });
  }
  draw();
  statsBody.appendChild(el("div", { class: "scroll" }, [el("table", { id: "stats-table" }, [thead, tbody])]));
  statsBody.appendChild(el("p", { class: "note" }, ["Click a heading to sort. Times are since the first event."]));


  // ---- Per entity: streams, the frame journey, modules, sockets ----
  // Drawn from D.entities: the metrics of stats --by (docs/metrics.md) and
  // per-stream series on the same time axis as the charts above.
  var EN = D.entities || { panels: [], metrics: { entities: [] } };
  var EM = EN.metrics.entities || [];
  function metricOf(e, name) {
    for (var i = 0; i < e.metrics.length; i++) if (e.metrics[i].name === name) return e.metrics[i];
    return null;
  }
  function mv(e, name) { var m = metricOf(e, name); return m && m.value !== null ? m.value : null; }
  function ms(v) { return v === null || v === undefined ? "-" : dur(v / NS); }
  function pct(v) { return v === null || v === undefined ? "-" : v.toFixed(1) + " %"; }
  function tableOf(head, rows) {
    var t = el("table", {}, [el("thead", {}, [el("tr", {}, head.map(function (h) { return el("th", {}, [h]); }))])]);
    var body = el("tbody");
    rows.forEach(function (r) {
      body.appendChild(el("tr", {}, r.map(function (c) {
        return typeof c === "object" && c !== null ? el("td", { class: c.bad ? "fail" : "" }, [c.text]) : el("td", {}, [String(c)]);
      })));
    });
    t.appendChild(body);
    return el("div", { class: "scroll" }, [t]);
  }
  var EB = EN.axis ? EN.axis.buckets : B, EW = EN.axis ? EN.axis.width : W;
  var eused = Math.max(1, Math.min(EB, Math.ceil((D.duration + 1) / EW)));
  function eSeconds(i) { return Math.max(1, Math.min(EW, i < eused - 1 ? EW : D.duration - (eused - 1) * EW)) * NS / 1e9; }
  // A small bar chart of one series; `value(i)` gives bucket i's figure.
  function mini(title, value, fmt, bad) {
    var w = 300, h = 96, left = 4, top = 4, bottom = 4, vals = [], max = 0;
    for (var i = 0; i < eused; i++) { vals[i] = value(i); if (vals[i] > max) max = vals[i]; }
    var svg = sv("svg", { viewBox: "0 0 " + w + " " + h, role: "img", class: "mini" });
    var pw = w - 2 * left, ph = h - top - bottom, bw = pw / eused;
    svg.appendChild(sv("rect", { x: 0, y: 0, width: w, height: h, fill: "#fafbfc", stroke: "#e4e7ec" }));
    vals.forEach(function (v, i) {
      if (!(v > 0)) return;
      var y = top + ph - ph * v / (max || 1);
      svg.appendChild(titled(sv("rect", { x: left + bw * i, y: y, width: Math.max(bw - 0.3, 0.4), height: top + ph - y,
                                          fill: bad ? "#e15759" : "#4e79a7" }), secs(i * EW) + ": " + fmt(v)));
    });
    return el("div", { class: "minibox" }, [el("div", { class: "minititle" }, [title + " (max " + fmt(max) + ")"]), svg]);
  }
  var streamsBody = document.querySelector("#streams .body");
  var streams = EM.filter(function (e) { return e.kind === "stream" && e.journey; });
  if (!streams.length) {
    streamsBody.appendChild(el("p", { class: "note" }, ["No stream delivers frames in this trace."]));
  } else {
    // One line per stream: what tells a stream in trouble at a glance.
    streamsBody.appendChild(tableOf(
        ["stream", "frames into sink/s", "dropped", "buffering", "longest without a frame", "journey p99", "fragments"],
        streams.map(function (e) {
          var gap = metricOf(e, "frame decoded: into sink gap"), total = metricOf(e, "journey: total");
          var drop = mv(e, "frame decoded: dropped %"), buf = mv(e, "buffering %");
          return [e.label + " (" + e.process + ")",
                  mv(e, "frame decoded: into sink") === null ? "-" : mv(e, "frame decoded: into sink").toFixed(2),
                  { text: pct(drop), bad: drop > 5 }, { text: pct(buf), bad: buf > 10 },
                  { text: gap ? ms(gap.value) + " at " + ms(gap.at_ns) : "-", bad: gap && gap.value > 1e9 },
                  total ? ms(total.p99) : "-",
                  mv(e, "fragment bytes/s") === null ? "-" : si(mv(e, "fragment bytes/s")) + "bit/s"];
        })));
    EN.panels.forEach(function (p) {
      var box = el("div", { class: "panel" }, [el("h3", {}, [p.label + " (" + p.group + ")"])]);
      var grid = el("div", { class: "minis" });
      p.series.forEach(function (s) {
        var f, val;
        if (s.how === "rate") { val = function (i) { return s.values[i] / eSeconds(i); }; f = function (v) { return v.toFixed(1) + "/s"; }; }
        else if (s.how === "bitrate") { val = function (i) { return s.values[i] * 8 / eSeconds(i); }; f = function (v) { return si(v) + "bit/s"; }; }
        else if (s.how === "share") { val = function (i) { return 100 * s.values[i] * NS / 1e9 / eSeconds(i); }; f = function (v) { return v.toFixed(0) + " %"; }; }
        else { val = function (i) { return s.counts[i] ? s.values[i] / s.counts[i] : 0; }; f = function (v) { return dur(v); }; }
        var name = s.how === "rate" || s.how === "bitrate" ? s.name + " per second" : s.how === "share" ? s.name + " (share of time)" : s.name;
        grid.appendChild(mini(name, val, f, /dropped|buffering/.test(s.name)));
      });
      box.appendChild(grid);
      streamsBody.appendChild(box);
    });
    if (EN.panels_omitted) streamsBody.appendChild(el("p", { class: "note" }, [EN.panels_omitted + " more streams without a panel."]));
  }

  // The slowest frames, each a bar from its first step, split at each step.
  var journeyBody = document.querySelector("#journey .body");
  var followed = streams.filter(function (e) { return e.journey.slowest.length; });
  if (!followed.length) {
    journeyBody.appendChild(el("p", { class: "note" }, ["No frame was followed from its first fragment to the sink."]));
  } else {
    var steps = followed[0].journey.steps;
    followed.forEach(function (e) {
      var j = e.journey, rows = j.slowest, rowH = 18, left = 210, w = 1000, h = rows.length * rowH + 8;
      var max = rows[0].total_ns || 1;
      var svg = sv("svg", { viewBox: "0 0 " + w + " " + h, role: "img" });
      rows.forEach(function (f, r) {
        var y = 4 + r * rowH, prev = null;
        svg.appendChild(sv("text", { x: left - 6, y: y + 12, "text-anchor": "end" },
                           "frame " + f.frame + " at " + ms(f.at_ns) + ": " + ms(f.total_ns)));
        f.steps_ns.forEach(function (t, k) {
          if (t === null) return;
          if (prev !== null) {
            var x0 = left + (w - left - 10) * f.steps_ns[prev] / max, x1 = left + (w - left - 10) * t / max;
            svg.appendChild(titled(sv("rect", { x: x0, y: y + 2, width: Math.max(x1 - x0, 0.8), height: rowH - 5,
                                                fill: color(k - 1) }),
                                   steps[prev] + " \u2192 " + steps[k] + ": " + ms(t - f.steps_ns[prev])));
          }
          prev = k;
        });
      });
      journeyBody.appendChild(el("h3", {}, [e.label + " (" + e.process + "): " + j.followed + " frames followed, " +
                                            j.unfinished + " unfinished, " + j.given_up + " given up"]));
      journeyBody.appendChild(svg);
    });
    journeyBody.appendChild(legend(steps.slice(1).map(function (s, k) { return "… \u2192 " + s; })));
    journeyBody.appendChild(el("p", { class: "note" }, ["Each bar is one frame from its first fragment; a colour is the time until the step it names."]));
  }

  // Hold times per module, with quantiles.
  var modulesBody = document.querySelector("#modules .body");
  var modules = EM.filter(function (e) { return e.kind === "module"; });
  if (!modules.length) {
    modulesBody.appendChild(el("p", { class: "note" }, ["No pipeline module in this trace."]));
  } else {
    var q = function (e, kind, key) { var m = metricOf(e, kind); return m && m[key] !== undefined ? ms(m[key]) : "-"; };
    modulesBody.appendChild(tableOf(
        ["module", "inputs", "input p50", "p90", "p99", "max", "outputs", "output p50", "p90", "p99", "max", "undone", "failed acquires"],
        modules.map(function (e) {
          var i = metricOf(e, "input held"), o = metricOf(e, "output held");
          return [e.label, i ? i.count : 0, q(e, "input held", "p50"), q(e, "input held", "p90"), q(e, "input held", "p99"),
                  q(e, "input held", "max"), o ? o.count : 0, q(e, "output held", "p50"), q(e, "output held", "p90"),
                  q(e, "output held", "p99"), q(e, "output held", "max"), pct(mv(e, "output held: undone %")),
                  { text: String(e.failures), bad: e.failures > 0 }];
        })));
  }

  // The sockets and connections that moved the most bytes, with their errors.
  var socketsBody = document.querySelector("#sockets .body");
  var sockets = EM.filter(function (e) { return e.kind === "socket" || e.kind === "connection"; })
      .map(function (e) { return { e: e, bytes: (mv(e, "bytes sent") || 0) + (mv(e, "bytes received") || 0) }; })
      .sort(function (a, b) { return b.bytes - a.bytes; }).slice(0, 12);
  if (!sockets.length) {
    socketsBody.appendChild(el("p", { class: "note" }, ["No socket or connection in this trace."]));
  } else {
    socketsBody.appendChild(tableOf(
        ["socket or connection", "sent", "received", "errors", "short sends", "send buffer max"],
        sockets.map(function (x) {
          var e = x.e, buf = metricOf(e, "send buffer");
          var shortS = mv(e, "bytes sent: short %");
          return [e.label + " (" + e.process + ")", bytes(mv(e, "bytes sent") || 0), bytes(mv(e, "bytes received") || 0),
                  { text: String(e.failures), bad: e.failures > 0 }, { text: pct(shortS), bad: shortS > 10 },
                  buf ? bytes(buf.max) : "-"];
        })));
  }

  document.body.setAttribute("data-report-ms", String(Math.round(performance.now())));
  document.body.setAttribute("data-report-ready", "1");
})();
