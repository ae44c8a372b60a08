// The pop-up menu of the panel (scope, pause choices, corrections, the app
// filter): a trigger announcing a list box, and the list, usable from the
// keyboard. Options are [value, label] pairs; values are compared with ===.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

let next_id = 0;

export function Menu({ label, options, selected, onPick, trigger, triggerClass = '', right = false, upward = false, className = '' }) {
  const [open, set_open] = useState(false);
  const [highlight, set_highlight] = useState(0);
  const root = useRef(null);
  const button = useRef(null);
  const list = useRef(null);
  const id = useRef(null);
  if (id.current === null) id.current = `vn-menu-${++next_id}`;

  const show = () => {
    const at = options.findIndex(([value]) => value === selected);
    set_highlight(at >= 0 ? at : 0);
    set_open(true);
  };
  const close = (refocus) => {
    set_open(false);
    if (refocus) button.current?.focus();
  };
  const pick = (index) => {
    close(true);
    const option = options[index];
    if (option) onPick(option[0]);
  };

  // Focus moves into the list as it is drawn, so that keys typed at once
  // already reach it.
  useLayoutEffect(() => {
    if (!open) return undefined;
    list.current?.focus();
    const outside = (event) => {
      if (root.current && !root.current.contains(event.target)) set_open(false);
    };
    document.addEventListener('pointerdown', outside, true);
    return () => document.removeEventListener('pointerdown', outside, true);
  }, [open]);

  const on_trigger_key = (event) => {
    if (!open && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      event.preventDefault();
      show();
    }
  };
  const on_list_key = (event) => {
    const n = options.length;
    if (event.key === 'ArrowDown') set_highlight((h) => (h + 1) % n);
    else if (event.key === 'ArrowUp') set_highlight((h) => (h - 1 + n) % n);
    else if (event.key === 'Enter' || event.key === ' ') pick(highlight);
    else if (event.key === 'Escape') close(true);
    else if (event.key === 'Tab') close(false);
    else return;
    event.preventDefault();
    event.stopPropagation();
  };

  const classes = ['vn-menu', right ? 'right' : '', upward ? 'upward' : '', className].filter(Boolean).join(' ');
  return (
    <div class={classes} ref={root}>
      <button type="button" ref={button} class={triggerClass} aria-haspopup="listbox" aria-expanded={open ? 'true' : 'false'}
        aria-label={label} onClick={() => (open ? close(false) : show())} onKeyDown={on_trigger_key}>
        {trigger}
      </button>
      {open ? (
        <ul class="vn-menu-list" role="listbox" aria-label={label} tabindex="-1" ref={list}
          aria-activedescendant={`${id.current}-${highlight}`} onKeyDown={on_list_key}>
          {options.map(([value, text], index) => (
            <li id={`${id.current}-${index}`} key={String(value)} role="option"
              aria-selected={value === selected ? 'true' : 'false'}
              class={index === highlight ? 'highlight' : ''}
              onPointerEnter={() => set_highlight(index)} onClick={() => pick(index)}>
              {text}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
