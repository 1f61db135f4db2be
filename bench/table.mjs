// Prints one table of every benchmark beside its target, from the JSON files Google Benchmark
// wrote (--benchmark_out) and bench/targets.tsv.
//
//   node bench/table.mjs bench/targets.tsv <program>.json...
//
// A file's name (without .json) is the program. The last line counts the figures that miss their
// targets; the exit status is 0 either way, as the figures depend on the machine.
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

const [targetsFile, ...results] = process.argv.slice(2);
const targets = new Map();
for (const line of readFileSync(targetsFile, 'utf8').split('\n')) {
  if (!line.trim() || line.startsWith('#')) continue;
  const [program, name, figure, unit, op, target, what] = line.split('\t');
  targets.set(`${program}\t${name}`, { figure, unit, op, target: op === '-' ? null : Number(target), what });
}

const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
function value(run, figure, unit) {
  if (figure === 'real_time' || figure === 'cpu_time') {
    const ms = run[figure] * toMs[run.time_unit ?? 'ns'];
    return unit === 'us' ? ms * 1e3 : unit === 's' ? ms / 1e3 : ms;
  }
  const raw = run[figure];
  if (typeof raw !== 'number') return undefined;
  if (unit === 'MB/s') return raw / 1e6;
  if (unit === 'GB/s') return raw / 1e9;
  return raw;
}

function shown(x) {
  if (x === undefined || Number.isNaN(x)) return 'n/a';
  return x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toPrecision(3);
}

const rows = [];
let missed = 0;
for (const file of results) {
  const program = basename(file, '.json');
  let report;
  try {
    report = JSON.parse(readFileSync(file, 'utf8'));
  } catch (error) {
    rows.push([program, '(no results)', '', '', String(error.message).split('\n')[0]]);
    continue;
  }
  for (const run of report.benchmarks ?? []) {
    if (run.run_type === 'aggregate') continue;
    const known = targets.get(`${program}\t${run.run_name ?? run.name}`) ?? targets.get(`${program}\t${run.name}`);
    const { figure, unit, op, target, what } = known ?? { figure: 'real_time', unit: 'ms', op: '-', target: null, what: '' };
    const measured = run.error_occurred ? undefined : value(run, figure, unit);
    let verdict = '';
    if (run.error_occurred) {
      verdict = `error: ${run.error_message}`;
      missed++;
    } else if (target !== null && measured !== undefined) {
      const met = op === '<=' ? measured <= target : measured >= target;
      verdict = met ? 'met' : 'MISSED';
      if (!met) missed++;
    }
    rows.push([
      `${program} ${run.name}`,
      `${shown(measured)} ${unit}`,
      target === null ? '—' : `${op === '<=' ? '≤' : '≥'} ${target} ${unit}`,
      verdict,
      what,
    ]);
  }
}

const header = ['benchmark', 'measured', 'target', '', 'what'];
const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => [...r[i]].length)));
const line = (cells) => cells.map((c, i) => c + ' '.repeat(widths[i] - [...c].length)).join('  ').trimEnd();
console.log(line(header));
console.log(line(widths.map((w) => '-'.repeat(w))));
for (const r of rows) console.log(line(r));
console.log(missed === 0 ? '\nevery figure with a target meets it' : `\n${missed} figure(s) miss their targets or failed`);
