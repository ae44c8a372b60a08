// What the user is doing now, with one-click corrections of its category
// and verdict.
import { useEffect, useRef, useState } from 'preact/hooks';
import { format_duration } from '../../frame/format.js';
import { LiveText } from '../live_text.jsx';
import { AppIcon } from './AppIcon.jsx';
import { Menu } from './Menu.jsx';
import { Arrow } from './glyphs.jsx';
import {
  CORRECTION_CATEGORIES,
  VERDICT_LABELS,
  agents_text,
  category_label,
  correction_body,
  display_name,
} from './vocabulary.js';

export const FEEDBACK_MS = 2400;
const SAVED = 'Saved — Vantrel will remember';
const NOT_SAVED = "Couldn't save — try again";

// The run the card shows: the detail's current run when it is about the
// app in front (with the live title), nothing when another app is in front.
export function shown_run(current, session) {
  const live_app = session?.current_app;
  if (current && (!live_app || current.appName === live_app)) {
    return session?.current_title ? { ...current, title: session.current_title } : current;
  }
  return live_app ? null : current ?? null;
}

export function CurrentCard(props) {
  const { detail, session } = props;
  const run = shown_run(detail?.current ?? null, session);
  const app = run?.appName || session?.current_app || '';
  // A new app or host starts the card afresh.
  return <CardBody key={`${app}\u0000${run?.urlHost ?? ''}`} {...props} run={run} app={app} />;
}

function CardBody({ run, app, session, icons, actions }) {
  const [feedback, set_feedback] = useState('');
  const [override, set_override] = useState({});
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);

  const streak = (
    <div class="vn-streak">
      <LiveText as="div" class="vn-streak-time" text={format_duration(session?.streak_sec ?? 0)} />
      <div class="vn-muted">Current streak</div>
    </div>
  );
  if (!app) {
    return (
      <section class="vn-current empty" aria-label="Current activity">
        <p class="vn-current-empty">Nothing in focus yet — your current app shows up here.</p>
        {streak}
      </section>
    );
  }

  const category = override.category ?? run?.category;
  const verdict = override.verdict ?? run?.verdict;
  const name = run ? display_name(run, false) || app : app;
  const project = run ? agents_text(run.agents) || run.projectName || '' : '';
  const live_title = session?.current_title;
  const title = feedback || live_title || run?.title || '';
  const why = override.verdict ? 'You set this' : run?.reason;
  const icon_run = run ?? { appName: app };

  const pick = (change) => {
    set_override((o) => ({ ...o, ...change }));
    clearTimeout(timer.current);
    actions.correct(correction_body(run, change)).then((ok) => {
      set_feedback(ok ? SAVED : NOT_SAVED);
      if (!ok) set_override({});
      clearTimeout(timer.current);
      timer.current = setTimeout(() => set_feedback(''), FEEDBACK_MS);
    });
  };

  return (
    <section class="vn-current" aria-label="Current activity">
      <div class="vn-current-main">
        <AppIcon run={icon_run} icons={icons} size={56} radius={13} />
        <div class="vn-current-text">
          <button type="button" class="vn-current-name" title="See this in your dashboard" onClick={actions.openDashboard}>
            <span>{name}</span>
            <Arrow />
          </button>
          <div class="vn-muted vn-current-meta">
            {category ? category_label(category) : 'Classifying…'}
            {project ? ` · ${project}` : null}
          </div>
          <div class="vn-current-title">{title || '\u00a0'}</div>
          <span class="vn-sr" role="status">{feedback || null}</span>
          {why ? <div class="vn-why">{why}</div> : null}
        </div>
        {streak}
      </div>
      <div class="vn-chips">
        {run ? (
          <>
            <Menu label="Change category" right options={CORRECTION_CATEGORIES}
              selected={category === 'ai-assisted' ? 'coding' : category}
              onPick={(id) => pick({ category: id })} triggerClass="vn-chip"
              trigger={category ? category_label(category) : 'Other'} />
            <Menu label="Change verdict" right options={Object.entries(VERDICT_LABELS)} selected={verdict}
              onPick={(v) => pick({ verdict: v })} triggerClass={`vn-chip verdict ${verdict ?? ''}`}
              trigger={<><span class="vn-verdict-dot" aria-hidden="true" />{VERDICT_LABELS[verdict] ?? 'Unknown'}</>} />
            {run.aiAssisted ? <span class="vn-chip plain">AI assisted</span> : null}
          </>
        ) : (
          <span class="vn-chip plain">Classifying…</span>
        )}
      </div>
    </section>
  );
}
