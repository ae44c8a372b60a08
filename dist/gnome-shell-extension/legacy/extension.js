/* The window in front for the Vantrel desktop program on GNOME Shell 43 and 44 (legacy module form).
 * The shared body (../agent_shell.js) takes the marker's place at build time. */
'use strict';

const { Gio, GLib, Meta, Shell } = imports.gi;
const ExtensionUtils = imports.misc.extensionUtils;

// @agent_shell.js@

class Extension {
    enable() {
        this._shell = new AgentShell(ExtensionUtils.getCurrentExtension().dir);
        this._shell.start();
    }

    disable() {
        this._shell.stop();
        this._shell = null;
    }
}

function init() {
    return new Extension();
}
