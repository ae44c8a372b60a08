// All of the recent activity, filtered by app and by verdict.
import { useState } from 'preact/hooks';
import { format_duration } from '../../frame/format.js';
import { AppIcon } from './AppIcon.jsx';
import { Caret, PanelHeader, TitleRow } from './Header.jsx';
import { EMPTY_ACTIVITY, RunMeta } from './HomePage.jsx';
import { Menu } from './Menu.jsx';
import { Chevron } from './glyphs.jsx';
import { detail_error_text, display_name, short_date, state_chip, time_of, verdict_label } from './vocabulary.js';

const ALL = '';
const FOCUS_FILTERS = [['all', 'All'], ['productive', 'Productive'], ['unproductive', 'Unproductive']];

// The runs that pass both filters, oldest first.
export function filtered_runs(recent, app, focus) {
  return recent
    .filter((run) => (app === ALL || display_name(run) === app) && (focus === 'all' || run.verdict === focus))
    .map((run, i) => [run, i])
    .sort(([a, i], [b, j]) => (time_of(a.start) ?? 0) - (time_of(b.start) ?? 0) || i - j)
    .map(([run]) => run);
}

export function RecentPage(p) {
  const { detail, session, actions, icons } = p;
  const [app, set_app] = useState(ALL);
  const [focus, set_focus] = useState('all');
  const recent = Array.isArray(detail?.recent) ? detail.recent : [];
  const names = [...new Set(recent.map((run) => display_name(run)))].sort((a, b) => a.localeCompare(b));
  const runs = filtered_runs(recent, app, focus);
  const back = () => p.setPage('home');
  return (
    <section class="vn-panel-page recent" aria-label="Recent activity">
      <Caret />
      <PanelHeader chip={state_chip(session)} onSettings={actions.openSettings} onClose={actions.close} />
      <TitleRow title="Recent activity" subtitle={`Today, ${short_date(p.now)}`} onBack={back}
        end={<Menu label="App" right options={[[ALL, 'All apps'], ...names.map((n) => [n, n])]} selected={app}
          onPick={set_app} triggerClass="vn-chip" trigger={<>{app === ALL ? 'All apps' : app}<Chevron /></>} />} />
      {p.detailError ? <p class="vn-note">{detail_error_text(p.detailError)}</p> : null}
      <div class="vn-focus-chips" role="group" aria-label="Focus">
        {FOCUS_FILTERS.map(([value, text]) => (
          <button type="button" key={value} class={`vn-chip ${value}`} aria-pressed={focus === value ? 'true' : 'false'}
            onClick={() => set_focus(value)}>
            {value !== 'all' ? <span class="vn-verdict-dot" aria-hidden="true" /> : null}
            {text}
          </button>
        ))}
      </div>
      <div class="vn-panel-body">
        {detail && runs.length === 0 ? <p class="vn-muted vn-empty">{EMPTY_ACTIVITY}</p> : null}
        {!detail && !p.detailError ? <p class="vn-muted vn-empty">Loading your activity…</p> : null}
        <ul class="vn-recent-list">
          {runs.map((run, i) => (
            <li class="vn-recent-row" key={`${run.start}-${i}`}>
              <AppIcon run={run} icons={icons} size={40} radius={12} />
              <div class="vn-row-main">
                <b class="vn-row-name">{display_name(run)}</b>
                <RunMeta run={run} />
              </div>
              <span class="vn-row-duration">{format_duration(run.durationSec)}</span>
              <span class={`vn-tag focus ${run.verdict ?? ''}`} title={run.reason ?? ''}>
                <span class="vn-verdict-dot" aria-hidden="true" />
                {verdict_label(run.verdict)}
              </span>
            </li>
          ))}
        </ul>
      </div>
    </section>
  );
}
