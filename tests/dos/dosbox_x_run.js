// Runs RUN.BAT from a FAT disk image in DOSBox-X (the "emulators" package, headless under
// Node) and writes the image back with what the programs left on it. RUN.BAT must print
// the line VEZ-RUN-ENDED last.
//
//   node dosbox_x_run.js EMULATORS_DIR IMAGE SECONDS [BREAK_AFTER]
//
// EMULATORS_DIR holds node_modules/emulators. With BREAK_AFTER, Ctrl+Break is pressed once a
// console line holding that text has appeared (the console arrives a line at a time). Exits
// with 0 once the image is written back, 1 when the run did not end within SECONDS, 3 when
// the emulator failed (one line on standard error says how).
"use strict";
const fs = require("fs");
const path = require("path");

const [emulatorsDir, image, seconds, breakAfter] = process.argv.slice(2);
const KEY_LEFT_CONTROL = 341;  // the emulator's key codes
const KEY_PAUSE = 284;
const dist = path.join(emulatorsDir, "node_modules", "emulators", "dist");
require(path.join(emulatorsDir, "node_modules", "emulators"));
const emulators = global.emulators;
emulators.pathPrefix = dist + path.sep;

const configuration = [
  "[sdl]", "autolock=false",
  "[dosbox]", "machine=svga_s3", "memsize=16",
  "[cpu]", "core=normal", "cycles=max",
  "[mixer]", "nosound=true",
  "[autoexec]", "imgmount d hd.img -t hdd -fs fat", "d:", "RUN.BAT", "",
].join("\n");

function end(status, message) {
  if (!message) process.exit(status);
  process.stderr.write(message + "\n", () => process.exit(status));
}
// Errors of the emulator are mostly thrown from its own callbacks, outside any promise here.
function failed(error) {
  end(3, "emulator failed: " + String(error && error.message !== undefined ? error.name + ": " + error.message : error));
}
process.on("uncaughtException", failed);
process.on("unhandledRejection", failed);
setTimeout(() => end(1, "DOSBox-X run did not end within " + seconds + " s"), Number(seconds) * 1000);

(async () => {
  const ci = await emulators.dosboxXNode([
    { dosboxConf: configuration, jsdosConf: { version: "8" } },
    { path: "hd.img", contents: new Uint8Array(fs.readFileSync(image)) },
  ]);
  let screen = "";
  let pressed = false;
  const press = (key, down, after) => setTimeout(() => ci.sendKeyEvent(key, down), after);
  await new Promise((resolve) => {
    ci.events().onStdout((text) => {
      screen += text;
      if (breakAfter && !pressed && screen.includes(breakAfter)) {
        pressed = true;
        press(KEY_LEFT_CONTROL, true, 0);
        press(KEY_PAUSE, true, 100);
        press(KEY_PAUSE, false, 200);
        press(KEY_LEFT_CONTROL, false, 300);
      }
      if (/^VEZ-RUN-ENDED\r?$/m.test(screen)) resolve();
    });
  });
  fs.writeFileSync(image, await ci.fsReadFile("hd.img"));
  end(0);
})().catch(failed);
