// The energy report of the chosen period: a row per group, then per meter,
// then the meters' total (kWh, energy and demand charges, cost, highest
// quarter-hour demand, coverage), and each meter's circuits as bars, from
// /api/v1/report; the CSV link downloads the period shown, the Bill link its
// bill (/api/v1/bill). Each row may be shown beside the period before it or
// the same period a year earlier (its energy, the difference, its cost). The
// period and the comparison are in the address (?period=&since=&compare=),
// so a reload or a shared link shows them again.
// The periods to choose from and their calendar rules come from
// /api/v1/periods (those of a day or longer). Clicked faster than the
// answers come, the period asked last is the one shown. The table says, once filled, the query it shows (data-source) and
// the report's rows (data-rows); the body's data-ready says the page is drawn.
"use strict";

let periods = [];  // {period, unit, count}, shortest first
const notice = document.getElementById("notice");
let period = "";
let compare = "";  // "", "previous" or "year": the period each row is shown beside
let since = today();  // a day of the period shown, in this browser's calendar
let asked = 0;        // reports asked; only the last one asked is drawn
let chart = null;

function today() {
  const d = new Date();
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

function dayText(d) {
  const pad = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate());
}

function kind() {
  return periods.find((p) => p.period === period);
}

// The first day of the period holding `d` where that is the browser's to
// say (periods of whole months, counted from January); a day or week is
// asked by any of its days.
function start(d) {
  const k = kind();
  if (k.unit === "month") return new Date(d.getFullYear(), d.getMonth() - d.getMonth() % k.count, 1);
  return d;
}

// `d` moved by `steps` periods.
function moved(d, steps) {
  const k = kind();
  if (k.unit === "month") return new Date(d.getFullYear(), d.getMonth() + k.count * steps, 1);
  const days = (k.unit === "week" ? 7 : 1) * k.count * steps;
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days);
}

function text(value, digits) {
  return value === null || value === undefined ? "\u2013" : Number(value).toFixed(digits);
}

function money(value, currency) {
  return value === null || value === undefined ? "\u2013" : Number(value).toFixed(2) + " " + currency;
}

function localTime(iso) {
  // Shown as the site wrote it: its local date and time.
  return iso ? iso.slice(0, 10) + " " + iso.slice(11, 16) : "\u2013";
}

function sum(values) {
  return values.reduce((a, b) => a + b, 0);
}

// A total of a meter's circuits or a group's one figure.
function total(energy) {
  return Array.isArray(energy) ? sum(energy) : energy;
}

// The cells of the period a row is compared with: its start, its energy,
// the difference (signed) and its cost.
function comparedCells(row) {
  const other = row.compared;
  if (!other) return ["\u2013", "\u2013", "\u2013", "\u2013"];
  const difference = total(other.difference_kWh);
  return [localTime(other.period_start), text(total(other.energy_kWh), 3),
          (difference > 0 ? "+" : "") + text(difference, 3), money(other.cost, row.currency)];
}

// The same for all meters together.
function allCompared(meters, currency) {
  if (!meters.every((row) => row.compared)) return ["\u2013", "\u2013", "\u2013", "\u2013"];
  const energy = sum(meters.map((row) => total(row.compared.energy_kWh)));
  const difference = sum(meters.map((row) => total(row.compared.difference_kWh)));
  const priced = meters.every((row) => row.compared.cost !== null && row.compared.cost !== undefined);
  return [localTime(meters[0].compared.period_start), text(energy, 3),
          (difference > 0 ? "+" : "") + text(difference, 3),
          money(priced ? sum(meters.map((row) => row.compared.cost)) : null, currency)];
}

function addRow(body, className, cells) {
  const tr = document.createElement("tr");
  if (className) tr.className = className;
  for (const cell of cells) {
    const td = document.createElement("td");
    td.textContent = cell;  // names are text, never markup
    tr.appendChild(td);
  }
  body.appendChild(tr);
}

async function show() {
  const query = "period=" + period + "&since=" + dayText(since) + (compare ? "&compare=" + compare : "");
  const source = "/api/v1/report?" + query;
  const ticket = ++asked;
  history.replaceState(null, "", "?" + query);
  for (const b of document.querySelectorAll("#periods button")) b.classList.toggle("chosen", b.dataset.period === period);
  document.getElementById("later").disabled = moved(start(since), 1) > today();
  let rows;
  try {
    const answer = await fetch(source, { cache: "no-store" });
    rows = await answer.json();
    if (!answer.ok) throw new Error(rows.error || answer.statusText);
  } catch (e) {
    if (ticket !== asked) return;
    notice.textContent = "No report: " + e.message;
    notice.hidden = false;
    document.body.dataset.ready = "1";
    return;
  }
  if (ticket !== asked) return;  // a later period was asked meanwhile
  notice.hidden = true;
  document.getElementById("csv").href = source + "&format=csv";
  document.getElementById("bill").href = "/api/v1/bill?period=" + period + "&since=" + dayText(since) + "&format=csv";
  for (const th of document.querySelectorAll("#report th.compared")) th.hidden = !compare;

  const body = document.querySelector("#report tbody");
  body.replaceChildren();
  const groups = rows.filter((row) => row.group !== undefined);
  const meters = rows.filter((row) => row.meter !== undefined);
  for (const row of groups.concat(meters)) {
    const group = row.group !== undefined;
    const energy = Array.isArray(row.energy_kWh) ? sum(row.energy_kWh) : row.energy_kWh;
    addRow(body, group ? "group" : "", [
      group ? "Group " + row.group : row.meter, text(energy, 3),
      money(row.energy_cost, row.currency), money(row.demand_cost, row.currency), money(row.cost, row.currency),
      text(row.peak_demand_kW, 3), localTime(row.peak_at), text(row.coverage * 100, 1) + " %"]
      .concat(compare ? comparedCells(row) : []));
  }
  if (meters.length > 0) {
    // The site's bill: every meter's energy and charges. Meters' peaks fall
    // in different quarters, so their sum is no demand of the site's.
    const priced = meters.every((row) => row.cost !== null && row.cost !== undefined);
    const currency = meters[0].currency;
    const total = (key) => priced ? sum(meters.map((row) => row[key])) : null;
    addRow(body, "total", ["All meters", text(sum(meters.map((row) => sum(row.energy_kWh))), 3),
                           money(total("energy_cost"), currency), money(total("demand_cost"), currency),
                           money(total("cost"), currency), "\u2013", "\u2013",
                           text(Math.min(...meters.map((row) => row.coverage)) * 100, 1) + " %"]
                           .concat(compare ? allCompared(meters, currency) : []));
  }
  document.getElementById("span").textContent =
    rows.length ? localTime(rows[0].period_start) + " \u2013 " + localTime(rows[0].period_end) : "";
  const table = document.getElementById("report");
  table.dataset.source = source;
  table.dataset.rows = rows.length;

  // Circuits by number, and by name when one meter is shown (others name theirs otherwise).
  const labels = meters.length === 1 ? meters[0].circuit_names.map((n, i) => (i + 1) + " " + n)
                                     : Array.from({ length: 18 }, (_, i) => "circuit " + (i + 1));
  const colours = ["#2f7fc1", "#e07b39", "#3a9d5d", "#c0392b", "#8e5cc4", "#8c564b", "#d46aa6", "#7f7f7f"];
  const datasets = meters.map((row, i) => ({ label: row.meter, data: row.energy_kWh, backgroundColor: colours[i % 8] }));
  document.body.dataset.ready = "1";
  if (typeof Chart === "undefined") return;
  if (chart) chart.destroy();
  chart = new Chart(document.getElementById("circuits"), {
    type: "bar",
    data: { labels: labels, datasets: datasets },
    options: { animation: false, responsive: true, maintainAspectRatio: false,
               plugins: { legend: { display: datasets.length > 1 } } },
  });
}

// The periods' buttons, then the period of the address, when it names one.
async function begin() {
  try {
    const answer = await fetch("/api/v1/periods", { cache: "no-store" });
    const body = await answer.json();
    if (!answer.ok) throw new Error(body.error || answer.statusText);
    periods = body.periods.filter((p) => p.unit !== "hour");
  } catch (e) {
    notice.textContent = "No periods: " + e.message;
    notice.hidden = false;
    document.body.dataset.ready = "1";
    return;
  }
  const nav = document.getElementById("periods");
  for (const p of periods) {
    const button = document.createElement("button");
    button.dataset.period = p.period;
    button.textContent = p.period.charAt(0).toUpperCase() + p.period.slice(1);
    button.addEventListener("click", () => {
      period = p.period;
      since = start(today());
      show();
    });
    nav.appendChild(button);
  }
  const address = new URLSearchParams(location.search);
  period = periods.some((p) => p.period === address.get("period")) ? address.get("period") : periods[0].period;
  if (["previous", "year"].includes(address.get("compare"))) compare = address.get("compare");
  document.getElementById("compare").value = compare;
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(address.get("since") || "");
  if (day) {
    const d = new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
    if (!isNaN(d) && d <= today()) since = d;
  }
  since = start(since);
  show();
}

document.getElementById("compare").addEventListener("change", (event) => {
  compare = event.target.value;
  if (kind()) show();
});
document.getElementById("earlier").addEventListener("click", () => {
  if (!kind()) return;  // the periods are not known yet
  since = moved(start(since), -1);
  show();
});
document.getElementById("later").addEventListener("click", () => {
  if (!kind()) return;
  const next = moved(start(since), 1);
  if (next <= today()) { since = next; show(); }
});
begin();
