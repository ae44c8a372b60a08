// The panel's home page: the live block, the current activity, today's or
// the session's overview with the score, the latest activity and the
// tracking buttons.
import { format_duration, format_time_of_day } from '../../frame/format.js';
import { Mark } from '../../shared/UpdateRow.jsx';
import { AppIcon } from './AppIcon.jsx';
import { CaptureNotice } from './CaptureNotice.jsx';
import { CurrentCard } from './CurrentCard.jsx';
import { Caret, PanelHeader } from './Header.jsx';
import { Menu } from './Menu.jsx';
import { QuestionSlot } from './Questions.jsx';
import { Arrow, Chevron, Down, Up } from './glyphs.jsx';
import {
  category_label,
  detail_error_text,
  display_name,
  is_live_state,
  meta_line,
  project_line,
  quote_of_day,
  score_view,
  session_name,
  split_view,
  state_chip,
  time_of,
  verdict_label,
} from './vocabulary.js';

export const EMPTY_ACTIVITY = 'Your activity shows up here a minute or two after it happens.';

const SCOPES = [['session', 'This session'], ['today', 'Today']];
const PAUSES = [[15, 'Pause for 15 minutes'], [30, 'Pause for 30 minutes'], [60, 'Pause for 1 hour'], [null, 'Pause until I resume']];

export function Guess({ run }) {
  return run?.guess ? (
    <span class="vn-guess" title="Its category decided this. Change the verdict if it's wrong."> · Guess</span>
  ) : null;
}

export function RunMeta({ run }) {
  return (
    <div class="vn-muted vn-run-meta">
      {category_label(run.category)}{' · '}{project_line(run)}<Guess run={run} />
    </div>
  );
}

function Quote({ now }) {
  const [first, second] = quote_of_day(now);
  return (
    <blockquote class="vn-quote">
      {'\u201c'}{first}<br />{second}{'\u201d'}
    </blockquote>
  );
}

function ScoreBlock({ detail, loading }) {
  const view = score_view(detail);
  const first_load = loading && !detail;
  return (
    <div class="vn-score">
      <h3 title="Time-weighted grade of your activity, 0–100: deep work counts most, distractions least">Productivity score</h3>
      <div class="vn-score-row">
        <span class={`vn-score-number${first_load ? ' loading' : ''}`}>{view.score ?? '—'}</span>
        {view.delta ? (
          <span class={`vn-delta ${view.delta > 0 ? 'up' : 'down'}`} title={view.title}>
            {view.delta > 0 ? <Up /> : <Down />}
            {view.size}
          </span>
        ) : null}
      </div>
      <p class="vn-score-note">{view.note}</p>
    </div>
  );
}

function Overview({ detail, scope }) {
  const tracked = Number(detail?.trackedSec) || 0;
  const ai = Number(detail?.aiSec) || 0;
  const idle = Number(detail?.idleSec) || 0;
  const split = split_view(detail);
  return (
    <div class="vn-overview">
      <div class="vn-overview-head">
        <h3>{scope === 'today' ? "Today's overview" : 'Session overview'}</h3>
        <div class="vn-overview-total">
          <span class="vn-overview-time">{format_duration(tracked)}</span>
          {ai > 0 ? <small>AI {format_duration(ai)}</small> : null}
          {idle > 0 ? <small>Idle {format_duration(idle)}</small> : null}
        </div>
      </div>
      <div class="vn-split" role="img" aria-label="Productive and unproductive share of the session">
        {split.bar ? (
          <>
            <span class="vn-split-productive" style={{ width: `${split.bar[0]}%` }} />
            <span class="vn-split-unproductive" style={{ width: `${split.bar[1]}%` }} />
          </>
        ) : null}
      </div>
      <div class="vn-legend">
        <span class="vn-legend-item productive">Productive <b>{split.productive}</b></span>
        <span class="vn-legend-item unproductive">Unproductive <b>{split.unproductive}</b></span>
      </div>
    </div>
  );
}

function RecentRow({ run, icons }) {
  const start = time_of(run.start);
  return (
    <li class="vn-timeline-row">
      <span class="vn-row-time">{start != null ? format_time_of_day(start) : null}</span>
      <AppIcon run={run} icons={icons} size={22} radius={6} />
      <div class="vn-row-main">
        <b class="vn-row-name">{display_name(run)}</b>
        <RunMeta run={run} />
        <div class="vn-row-title">{run.title || '\u00a0'}</div>
      </div>
      <span class="vn-row-duration">{format_duration(run.durationSec)}</span>
      <span class={`vn-tag ${run.verdict ?? ''}`} title={run.reason ?? ''}>{verdict_label(run.verdict)}</span>
    </li>
  );
}

function Footer({ session, actions }) {
  const state = session?.state;
  return (
    <footer class="vn-panel-foot">
      {is_live_state(state) ? (
        <Menu label="Pause tracking" upward options={PAUSES} selected={undefined} onPick={actions.pause}
          triggerClass="vn-btn-soft" trigger="Pause" />
      ) : (
        <button type="button" class="vn-btn-soft" onClick={actions.start}>{state === 'paused' ? 'Resume' : 'Start'}</button>
      )}
      {is_live_state(state) || state === 'paused' ? (
        <button type="button" class="vn-btn-dark" onClick={actions.stop}>Stop session</button>
      ) : (
        <button type="button" class="vn-btn-dark" onClick={actions.start}>Start session</button>
      )}
      <button type="button" class="vn-open-link" onClick={actions.openDashboard}>
        <Mark size={16} className="vn-invert" />
        Open Vantrel
        <Arrow />
      </button>
    </footer>
  );
}

export function HomePage(p) {
  const { detail, session, scope, actions, icons } = p;
  const recent = Array.isArray(detail?.recent) ? detail.recent : [];
  const error = detail_error_text(p.detailError);
  return (
    <section class="vn-panel-page home" aria-label="Session details">
      <Caret />
      <PanelHeader chip={state_chip(session)} onSettings={actions.openSettings} onClose={actions.close} />
      <div class="vn-panel-body">
        <CaptureNotice />
        <QuestionSlot {...p} />
        <div class="vn-live">
          <div class="vn-live-main">
            <div class="vn-eyebrow">{scope === 'today' ? 'Today' : 'Live session'}</div>
            <Menu label="What to summarize" options={SCOPES} selected={scope} onPick={p.setScope}
              triggerClass="vn-session-name" trigger={<><span>{session_name(detail, session)}</span><Chevron /></>} />
            <div class="vn-muted vn-meta">{meta_line(p)}</div>
          </div>
          <Quote now={p.now} />
        </div>
        {p.detailError ? <p class="vn-note">{error}</p> : null}
        <CurrentCard detail={detail} session={session} icons={icons} actions={actions} />
        <div class="vn-stats">
          <Overview detail={detail} scope={scope} />
          <ScoreBlock detail={detail} loading={p.loading} />
        </div>
        <div class="vn-recent">
          <div class="vn-section-head">
            <h3>Recent activity</h3>
            <button type="button" class="vn-link" onClick={actions.openActivity}>View all</button>
          </div>
          {detail && recent.length === 0 ? (
            <p class="vn-muted vn-empty">{EMPTY_ACTIVITY}</p>
          ) : (
            <ul class="vn-timeline">
              {recent.slice(0, 4).map((run, i) => <RecentRow key={`${run.start}-${i}`} run={run} icons={icons} />)}
            </ul>
          )}
        </div>
      </div>
      <Footer session={session} actions={actions} />
    </section>
  );
}
