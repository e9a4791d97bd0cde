// The arithmetic of the costs view: short service names, colours, the month list, the
// daily chart (outlier cap, month totals, projection, forecast days) and the donut's
// arcs. No DOM here: the view draws what these return, and tests call them directly.

const SHORT_NAMES = {
  'Amazon Elastic Compute Cloud - Compute': 'EC2',
  'EC2 - Other': 'EC2 · Other',
  'Amazon Elastic Kubernetes Service': 'EKS',
  'Amazon Elastic Container Service for Kubernetes': 'EKS',
  'Amazon Elastic Container Service': 'ECS',
  'Amazon Elastic Container Registry (ECR)': 'ECR',
  'Amazon EC2 Container Registry (ECR)': 'ECR',
  'Amazon Elastic Block Store': 'EBS',
  'Amazon Simple Storage Service': 'S3',
  'Amazon DynamoDB': 'DynamoDB',
  'Amazon Relational Database Service': 'RDS',
  'Amazon Virtual Private Cloud': 'VPC',
  'Amazon Elastic Load Balancing': 'ELB',
  'Amazon CloudWatch': 'CloudWatch',
  'AmazonCloudWatch': 'CloudWatch',
  'AWS Key Management Service': 'KMS',
  'AWS Lambda': 'Lambda',
  'Amazon Route 53': 'Route 53',
  'Amazon Simple Notification Service': 'SNS',
  'Amazon Simple Queue Service': 'SQS',
  'AWS Cost Explorer': 'Cost Explorer',
  'AWS Secrets Manager': 'Secrets Manager',
  'Amazon Simple Email Service': 'SES',
  'AWS Data Transfer': 'Data Transfer',
  'AWS Security Hub': 'Security Hub',
  'Tax': 'Tax',
};

export function shortenService(name) {
  const s = String(name);
  if (Object.prototype.hasOwnProperty.call(SHORT_NAMES, s)) return SHORT_NAMES[s];
  return s.replace(/^Amazon\s+/, '').replace(/^AWS\s+/, '');
}

const HUES = [210, 190, 168, 145, 96, 52, 32, 14, 340, 315, 268, 232];

// Service i (largest first) and the soft form that backs its legend row.
export function serviceColor(i) {
  return `hsl(${HUES[i % HUES.length]} 52% 62%)`;
}

export function serviceSoftColor(i) {
  return `hsl(${HUES[i % HUES.length]} 52% 62% / 0.16)`;
}

export function usd(v) {
  return '$' + Number(v).toFixed(2);
}

// "$1,234" in the browser's own thousands separators.
export function usdWhole(v) {
  return '$' + Math.round(v).toLocaleString();
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

// The current month and the five before it, newest first, in local time.
export function monthOptions(now = new Date(), locale = undefined) {
  const out = [];
  for (let i = 0; i < 6; i++) {
    const d = new Date(now.getFullYear(), now.getMonth() - i, 1);
    const value = d.getFullYear() + '-' + pad2(d.getMonth() + 1);
    let label = d.toLocaleDateString(locale, {month: 'short', year: 'numeric'});
    if (i === 0) label += ' (MTD)';
    out.push({value, label});
  }
  return out;
}

// The months of the daily report's window (the month before now's and now's, in UTC,
// as the server asks for them) that have no cost in the points.
export function emptyMonthsOf(points, now = new Date()) {
  const cur = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth(), 1));
  const prev = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() - 1, 1));
  const key = (d) => d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1);
  const spent = new Set();
  for (const p of points || []) {
    if (Number(p.usd) > 0) spent.add(String(p.date || '').slice(0, 7));
  }
  return [key(prev), key(cur)].filter((m) => !spent.has(m));
}

export function utcDay(d) {
  return d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate());
}

function daysInUtcMonth(y, m0) {
  return new Date(Date.UTC(y, m0 + 1, 0)).getUTCDate();
}

function nextDay(date) {
  const [y, m, d] = date.split('-').map(Number);
  return utcDay(new Date(Date.UTC(y, m - 1, d + 1)));
}

// Everything the daily chart shows, from the report's points and the current instant.
// Bars: {date, amount, forecast, level ('red'|'yellow'|'green'|''), zero, clipped,
// heightPct, newMonth, today}.
export function dailyChart(points, now = new Date()) {
  const days = [...points]
      .map((p) => ({date: String(p.date), usd: Number(p.usd) || 0}))
      .sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
  const amounts = days.map((p) => p.usd);
  const max = Math.max(0.01, ...amounts);
  const total = amounts.reduce((a, b) => a + b, 0);
  const avg = days.length ? total / days.length : 0;

  // A single yearly charge would flatten every other bar: cap the scale near the 95th
  // percentile when one day towers over both it and the average.
  const positive = amounts.filter((v) => v > 0).sort((a, b) => a - b);
  let p95 = max;
  if (positive.length) {
    const i = Math.floor(positive.length * 0.95);
    p95 = positive[i < positive.length ? i : positive.length - 1];
  }
  let yMax = max;
  if (max > 2 * p95 && max > 4 * avg) yMax = Math.max(1.5 * p95, 3 * avg);
  const capped = yMax < max;

  const monthTotals = new Map();
  for (const p of days) {
    const k = p.date.slice(0, 7);
    monthTotals.set(k, (monthTotals.get(k) || 0) + p.usd);
  }
  const y = now.getUTCFullYear();
  const m0 = now.getUTCMonth();
  const monthKey = y + '-' + pad2(m0 + 1);
  const currentMonth = monthTotals.get(monthKey) || 0;
  let lastMonth = null;
  for (const [k, v] of monthTotals) {
    if (k < monthKey && (!lastMonth || k > lastMonth.month)) lastMonth = {month: k, total: v};
  }
  const day = now.getUTCDate();
  const monthDays = daysInUtcMonth(y, m0);
  const projected = currentMonth / day * monthDays;
  const delta = lastMonth && lastMonth.total > 0 ?
      (projected - lastMonth.total) / lastMonth.total * 100 : null;
  const dailyRate = currentMonth / day;

  const entries = days.map((p) => ({date: p.date, amount: p.usd, forecast: false}));
  const monthEnd = monthKey + '-' + pad2(monthDays);
  if (entries.length) {
    for (let d = nextDay(entries[entries.length - 1].date); d <= monthEnd; d = nextDay(d)) {
      entries.push({date: d, amount: dailyRate, forecast: true});
    }
  }

  const today = utcDay(now);
  let prevMonth = null;
  const bars = entries.map((e) => {
    const month = e.date.slice(0, 7);
    const level = avg > 0 ? (e.amount >= 1.5 * avg ? 'red' : e.amount > avg ? 'yellow' : 'green') : '';
    const clipped = !e.forecast && e.amount > yMax;
    const bar = {
      ...e,
      level,
      zero: !e.forecast && e.amount <= 0,
      clipped,
      heightPct: clipped ? 100 : Math.max(1.5, e.amount / yMax * 100),
      newMonth: prevMonth !== null && month !== prevMonth,
      today: e.date === today,
    };
    prevMonth = month;
    return bar;
  });

  return {
    bars, max, total, avg, p95, yMax, capped, monthKey, currentMonth, lastMonth, projected,
    delta, dailyRate, today, realDays: days.length,
    firstDate: bars.length ? bars[0].date : '',
    lastDate: bars.length ? bars[bars.length - 1].date : '',
    todayIndex: bars.findIndex((b) => b.today),
    // The projection line is drawn only where it fits the scale.
    showProjection: projected > 0 && dailyRate > 0 && dailyRate <= yMax,
  };
}

// The text pieces of a bar's tooltip.
export function barTooltip(bar, avg) {
  const t = {date: bar.date, amount: (bar.forecast ? '≈ ' : '') + usd(bar.amount), vsAvg: null, up: false, tag: ''};
  if (!bar.forecast && avg > 0) {
    const diff = Math.round((bar.amount - avg) / avg * 100);
    t.vsAvg = (diff >= 0 ? '+' : '') + diff + '% vs avg';
    t.up = diff >= 0;
  }
  if (bar.forecast) t.tag = 'projected';
  else if (bar.clipped) t.tag = 'clipped · real ' + usd(bar.amount);
  return t;
}

// Where the tooltip goes, in the plot's coordinates: right of and above the pointer,
// kept inside the plot's right edge, and below the pointer when it would leave the top.
export function tooltipPosition(x, y, tipW, tipH, plotW) {
  let left = x + 12;
  if (left + tipW > plotW - 4) left = Math.max(0, plotW - 4 - tipW);
  let top = y - tipH - 8;
  if (top < 0) top = y + 16;
  return {left, top};
}

export const DONUT = {size: 200, radius: 82, stroke: 18, gap: 3.5};

// The donut's arcs: each service's share of the ring, clockwise from the top.
export function donutArcs(services) {
  const total = services.reduce((a, s) => a + Number(s.usd || 0), 0);
  const circ = 2 * Math.PI * DONUT.radius;
  let offset = 0;
  return services.map((s, i) => {
    const share = total > 0 ? Number(s.usd) / total : 0;
    const full = share * circ;
    const arc = {
      service: s.service, short: shortenService(s.service), usd: Number(s.usd), share,
      color: serviceColor(i), soft: serviceSoftColor(i),
      length: Math.max(0.01, full - DONUT.gap), offset, circumference: circ,
      title: shortenService(s.service) + ': ' + usd(s.usd) + ' (' + (share * 100).toFixed(1) + '%)',
    };
    offset += full;
    return arc;
  });
}
