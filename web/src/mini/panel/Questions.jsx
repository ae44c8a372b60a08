// The short questions of the home page's slot: the project prompt, whether
// an app or site was work, and the rule suggestion. The work question also
// has a form under the bar (`WorkQuestion` with form "pill").
import { useState } from 'preact/hooks';
import { invoke } from '../../frame/shell.js';
import { is_skipped, question_key, skip_question, useSkips } from './skip_store.js';
import { correction_body, count_text, display_name } from './vocabulary.js';

const NOT_SAVED = "Couldn't save. Try again.";

// The run to ask about, unless the computer is signed out or ready, or the
// question was answered or postponed today.
export function question_to_show(detail, signed_out, ready, skipped = is_skipped) {
  const ask = detail?.ask;
  if (!ask || signed_out || ready) return null;
  return skipped(question_key(ask)) ? null : ask;
}

// The work question; `correct` sends a body and resolves true on success,
// `onSaved` follows a saved answer (the details reload).
export function WorkQuestion({ run, correct, onSaved, form = 'panel' }) {
  const [busy, set_busy] = useState(false);
  const [failed, set_failed] = useState(false);
  const name = display_name(run);
  const key = question_key(run);
  const answer = (verdict) => {
    if (busy) return;
    set_busy(true);
    Promise.resolve(correct(correction_body(run, { verdict }))).then((ok) => {
      set_busy(false);
      if (ok) {
        set_failed(false);
        skip_question(key);
        onSaved?.();
      } else {
        set_failed(true);
      }
    });
  };
  const later = () => {
    if (!busy) skip_question(key);
  };
  return (
    <section class={form === 'pill' ? 'pill-ask' : 'project-ask'} aria-label={`Was ${name} work?`}>
      <p class="vn-ask-text">{failed ? NOT_SAVED : <>Was <b>{name}</b> work?</>}</p>
      <div class="vn-ask-buttons">
        <button type="button" disabled={busy} onClick={() => answer('productive')}>Work</button>
        <button type="button" disabled={busy} onClick={() => answer('unproductive')}>Not work</button>
        <button type="button" disabled={busy} title="Ask again tomorrow" onClick={later}>Not now</button>
      </div>
    </section>
  );
}

export function RuleSuggestion({ suggestion, correct }) {
  const [busy, set_busy] = useState(false);
  const [failed, set_failed] = useState(false);
  const send = (body) => {
    if (busy) return;
    set_busy(true);
    Promise.resolve(correct(body)).then((ok) => {
      set_busy(false);
      set_failed(!ok);
    });
  };
  const as = suggestion.focus === 'distraction' ? 'a distraction' : 'productive';
  return (
    <section class="project-ask suggestion" aria-label={`Always count ${suggestion.name} this way?`}>
      <p class="vn-ask-text">
        {failed ? NOT_SAVED : (
          <>You marked <b>{suggestion.name}</b> as {as} {count_text(suggestion.agreeing, suggestion.corrections)}. Always?</>
        )}
      </p>
      <div class="vn-ask-buttons">
        <button type="button" disabled={busy}
          onClick={() => send({ scope: 'rule', match: suggestion.match, focus: suggestion.focus })}>Make it a rule</button>
        <button type="button" disabled={busy} title="Won't suggest this again"
          onClick={() => send({ dismissSuggestion: { key: suggestion.key, focus: suggestion.focus } })}>No thanks</button>
      </div>
    </section>
  );
}

export function ProjectPrompt({ prompt, actions }) {
  const [busy, set_busy] = useState(false);
  const [taken, set_taken] = useState(false);
  const answer = (accept) => {
    if (busy) return;
    set_busy(true);
    invoke('answer_project_prompt', { id: prompt.id, accept }).then(
      (result) => {
        set_busy(false);
        if (result === 'taken') set_taken(true);
        else actions.reloadStatus();
      },
      () => {
        set_busy(false);
        actions.fail();
      },
    );
  };
  return (
    <section class="project-ask project" aria-label={`Track ${prompt.name} as a project`}>
      <p class="vn-ask-text">Track <b>{prompt.name}</b> as a project?</p>
      {taken ? <p class="vn-ask-notice" role="status">A project with that name already exists.</p> : null}
      <div class="vn-ask-buttons">
        <button type="button" disabled={busy} onClick={() => answer(true)}>Add</button>
        <button type="button" disabled={busy} title="Won't ask about this folder again" onClick={() => answer(false)}>Don't add</button>
      </div>
    </section>
  );
}

export function QuestionSlot(p) {
  const skipped = useSkips();
  const prompt = p.status?.project_prompt;
  const ask = question_to_show(p.detail, p.signedOut, p.ready, (key) => skipped(key, p.now));
  const suggestion = p.detail?.suggestion;
  return (
    <>
      {prompt && typeof prompt === 'object' ? <ProjectPrompt key={prompt.id} prompt={prompt} actions={p.actions} /> : null}
      {ask ? <WorkQuestion key={question_key(ask)} run={ask} correct={p.actions.correct} /> : null}
      {suggestion && typeof suggestion === 'object' ? (
        <RuleSuggestion key={`${suggestion.key}-${suggestion.focus}`} suggestion={suggestion} correct={p.actions.correct} />
      ) : null}
    </>
  );
}
