/* The window in front for the Vantrel desktop program on GNOME Shell 45 and later (ES-module form).
 * The shared body (../agent_shell.js) takes the marker's place at build time. */
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import { Extension } from 'resource:///org/gnome/shell/extensions/extension.js';

// @agent_shell.js@

export default class VantrelAgentExtension extends Extension {
    enable() {
        this._shell = new AgentShell(this.dir);
        this._shell.start();
    }

    disable() {
        this._shell.stop();
        this._shell = null;
    }
}
