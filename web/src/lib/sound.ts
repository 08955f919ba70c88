// An optional alarm tone, made in the browser (no sound files to load). It
// repeats while unseen alarms exist, until the operator silences it.

const ENABLED_KEY = 'velmor.sound';

class AlarmSound {
  enabled = localStorage.getItem(ENABLED_KEY) !== 'off';
  private silenced = false;
  private timer: ReturnType<typeof setInterval> | undefined;
  private ctx: AudioContext | null = null;

  setEnabled(on: boolean) {
    this.enabled = on;
    localStorage.setItem(ENABLED_KEY, on ? 'on' : 'off');
    if (!on) this.stopTone();
  }

  /** Stops the tone until the next new alarm. */
  silence() {
    this.silenced = true;
    this.stopTone();
  }

  update(unseen: boolean) {
    if (!unseen) {
      this.silenced = false;
      this.stopTone();
      return;
    }
    if (!this.enabled || this.silenced || this.timer) return;
    this.beep();
    this.timer = setInterval(() => this.beep(), 2000);
  }

  /** A new alarm lifts an earlier silence. */
  newAlarm() {
    this.silenced = false;
  }

  private stopTone() {
    clearInterval(this.timer);
    this.timer = undefined;
  }

  private beep() {
    try {
      this.ctx ??= new AudioContext();
      const osc = this.ctx.createOscillator();
      const gain = this.ctx.createGain();
      osc.frequency.value = 880;
      gain.gain.value = 0.2;
      osc.connect(gain).connect(this.ctx.destination);
      osc.start();
      osc.stop(this.ctx.currentTime + 0.4);
    } catch {
      // no audio device: the blinking row still shows the alarm
    }
  }
}

export const alarmSound = new AlarmSound();
