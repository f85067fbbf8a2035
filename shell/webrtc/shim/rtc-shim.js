// Peer connections for the Corvane page when the web engine has none of its
// own. The media runs in the shell (GStreamer); this file speaks the standard
// RTCPeerConnection interface to the page's SIP stack and forwards every
// operation to the shell as a message. The shell injects it before the page's
// own scripts, and only into the app's page.
(() => {
  'use strict';
  if (typeof window.RTCPeerConnection !== 'undefined') return;
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.corvaneRtc;
  if (!handler) return;

  const send = (message) =>
    handler.postMessage(JSON.stringify(message)).then((text) => JSON.parse(text),
      (error) => { throw new DOMException(String(error && error.message || error), 'OperationError'); });

  const connections = new Map(); // shell's id -> RTCPeerConnection
  const remoteOwner = new WeakMap(); // remote track -> RTCPeerConnection
  let shimContext = null;

  const event = (type, fields) => Object.assign(new Event(type), fields);
  const fire = (target, ev) => {
    const handlerProp = target['on' + ev.type];
    target.dispatchEvent(ev);
    if (typeof handlerProp === 'function') {
      try { handlerProp.call(target, ev); } catch (e) { console.error(e); }
    }
  };

  class RTCSessionDescription {
    constructor(init = {}) {
      this.type = init.type;
      this.sdp = init.sdp || '';
    }
    toJSON() { return { type: this.type, sdp: this.sdp }; }
  }

  class RTCIceCandidate {
    constructor(init = {}) {
      this.candidate = init.candidate || '';
      this.sdpMLineIndex = init.sdpMLineIndex ?? null;
      this.sdpMid = init.sdpMid ?? null;
      this.usernameFragment = init.usernameFragment ?? null;
    }
    toJSON() {
      return { candidate: this.candidate, sdpMLineIndex: this.sdpMLineIndex, sdpMid: this.sdpMid };
    }
  }

  // A standard statistics report: a read-only map from each entry's id to
  // the entry. The shell builds the entries from webrtcbin's statistics.
  class RTCStatsReport extends Map {}

  // The entries that belong to one direction of the call: getStats() on a
  // sender leaves out what is received, and on a receiver what is sent.
  const otherDirection = {
    send: new Set(['inbound-rtp', 'remote-outbound-rtp']),
    receive: new Set(['outbound-rtp', 'remote-inbound-rtp']),
  };

  class RTCDTMFSender extends EventTarget {
    constructor(pc) {
      super();
      this.ontonechange = null;
      this._pc = pc;
      this._buffer = '';
      this._timer = null;
    }
    get toneBuffer() { return this._buffer; }
    // As in browsers: only once the peer has agreed to telephone-event. The
    // shell sends digits at whatever rate the peer named it.
    // A call whose audio failed in the shell sends nothing, digits included,
    // whatever the peer agreed to.
    get canInsertDTMF() {
      const remote = this._pc.currentRemoteDescription;
      return this._pc.signalingState !== 'closed' && !this._pc._mediaFailure && Boolean(remote) &&
        /^a=rtpmap:\d+ telephone-event\//mi.test(remote.sdp);
    }
    insertDTMF(tones, duration = 100, interToneGap = 70) {
      if (!this.canInsertDTMF) {
        const why = this._pc.signalingState === 'closed' ? 'The connection is closed'
          : this._pc._mediaFailure ? `The call's audio failed: ${this._pc._mediaFailure}`
            : 'The peer did not agree to telephone-event';
        throw new DOMException(why, 'InvalidStateError');
      }
      const text = String(tones).toUpperCase();
      if (!/^[0-9A-D#*,]*$/.test(text)) throw new DOMException('Not a DTMF tone', 'InvalidCharacterError');
      this._buffer = text;
      this._duration = Math.min(6000, Math.max(40, Number(duration) || 100));
      this._gap = Math.min(6000, Math.max(30, Number(interToneGap) || 70));
      if (!this._timer && text) this._timer = setTimeout(() => this._next(), 0);
    }
    _next() {
      this._timer = null;
      if (!this._buffer || this._pc.signalingState === 'closed') {
        this._buffer = '';
        fire(this, event('tonechange', { tone: '' }));
        return;
      }
      const tone = this._buffer[0];
      // A digit pressed while the media path is still being set up (DTLS
      // with a gateway can take a moment after the answer) would leave
      // before there is a key to protect it and be lost: it waits.
      if (tone !== ',' && ['new', 'connecting'].includes(this._pc.connectionState)) {
        this._timer = setTimeout(() => this._next(), 50);
        return;
      }
      this._buffer = this._buffer.slice(1);
      let wait = 2000;
      if (tone !== ',') {
        this._pc._send({ op: 'dtmf', tone, duration: this._duration })
          .catch((e) => console.warn('DTMF tone not sent:', e.message));
        wait = this._duration + this._gap;
      }
      fire(this, event('tonechange', { tone }));
      this._timer = setTimeout(() => this._next(), wait);
    }
    _stop() {
      clearTimeout(this._timer);
      this._timer = null;
      this._buffer = '';
    }
  }

  // A local track's `enabled` flag decides whether the shell sends the
  // microphone: watch the flag on the track object itself.
  const watchEnabled = (track, onChange) => {
    let proto = Object.getPrototypeOf(track);
    let desc = null;
    while (proto && !desc) {
      desc = Object.getOwnPropertyDescriptor(proto, 'enabled');
      proto = Object.getPrototypeOf(proto);
    }
    if (!desc || !desc.get || !desc.set) return;
    Object.defineProperty(track, 'enabled', {
      configurable: true,
      get() { return desc.get.call(this); },
      set(value) { desc.set.call(this, value); onChange(Boolean(value)); },
    });
  };

  // Only the silent tracks come from this context, and a track of a
  // suspended context is just as real: suspended, it keeps no audio thread
  // and no stream at the sound server running through the whole call.
  const context = () => {
    if (!shimContext) {
      shimContext = new AudioContext();
      Promise.resolve(shimContext.suspend?.()).catch(() => {});
    }
    return shimContext;
  };

  class RTCPeerConnection extends EventTarget {
    constructor(config = {}) {
      super();
      for (const name of ['icecandidate', 'icegatheringstatechange', 'iceconnectionstatechange',
        'connectionstatechange', 'signalingstatechange', 'track', 'negotiationneeded', 'mediafailure']) {
        this['on' + name] = null;
      }
      this.localDescription = null;
      this.remoteDescription = null;
      this.currentLocalDescription = null;
      this.currentRemoteDescription = null;
      this.signalingState = 'stable';
      this.iceGatheringState = 'new';
      this.iceConnectionState = 'new';
      this.connectionState = 'new';
      this._senders = [];
      this._remoteStream = null;
      this._receiver = null;
      this._levelDb = -200;
      this._followers = new Set();
      this._mediaFailure = null;
      this._held = null; // events kept back while a local description is being set
      this._id = 0;
      const iceServers = Array.isArray(config && config.iceServers) ? config.iceServers.map((s) => ({
        urls: Array.isArray(s.urls) ? s.urls.map(String) : [String(s.urls || s.url || '')],
        username: s.username === undefined ? undefined : String(s.username),
        credential: s.credential === undefined ? undefined : String(s.credential),
      })) : [];
      this._created = send({ op: 'create', iceServers,
        iceTransportPolicy: config && config.iceTransportPolicy === 'relay' ? 'relay' : 'all' })
        .then((reply) => {
          this._id = reply.pc;
          if (this.signalingState === 'closed') send({ op: 'close', pc: this._id }).catch(() => {});
          else connections.set(this._id, this);
        });
      this._created.catch((e) => console.error('Peer connection not created:', e.message));
      this._queue = this._created;
    }

    _send(message) {
      return this._created.then(() => send({ ...message, pc: this._id }));
    }

    // Operations run one after another, as in the browser's operations chain.
    _chain(fn) {
      const run = this._queue.then(() => {
        if (this.signalingState === 'closed') throw new DOMException('The connection is closed', 'InvalidStateError');
        return fn();
      });
      this._queue = run.catch(() => {});
      return run;
    }

    _setSignaling(state) {
      if (this.signalingState === state) return;
      this.signalingState = state;
      fire(this, event('signalingstatechange'));
    }

    addTrack(track, ...streams) {
      if (this.signalingState === 'closed') throw new DOMException('The connection is closed', 'InvalidStateError');
      if (!track || track.kind !== 'audio') throw new DOMException('Only audio is supported', 'NotSupportedError');
      const sender = {
        track,
        dtmf: new RTCDTMFSender(this),
        replaceTrack: (next) => { sender.track = next; return Promise.resolve(); },
        getParameters: () => ({ encodings: [{}], codecs: [] }),
        setParameters: () => Promise.resolve(),
        getStats: () => this._stats('send'),
        _streams: streams,
      };
      watchEnabled(track, (on) => this._send({ op: 'setSending', enabled: on }).catch(() => {}));
      if (!track.enabled) this._send({ op: 'setSending', enabled: false }).catch(() => {});
      // The shell captures the microphone for the call itself: the engine's
      // capture would have the sound server record it a second time. The
      // track stays the page's handle for mute (its enabled flag, above).
      if (typeof track.stop === 'function') track.stop();
      this._senders.push(sender);
      return sender;
    }

    removeTrack(sender) {
      this._senders = this._senders.filter((s) => s !== sender);
    }

    getSenders() { return this._senders.slice(); }
    getReceivers() { return [this._ensureReceiver()]; }
    getTransceivers() {
      return [{ mid: null, sender: this._senders[0] || null, receiver: this._ensureReceiver(),
        direction: 'sendrecv', currentDirection: null }];
    }
    getLocalStreams() { return this._senders.flatMap((s) => s._streams).filter(Boolean); }
    getRemoteStreams() { return this._remoteStream ? [this._remoteStream] : []; }
    getStats(selector) {
      const receiver = this._receiver;
      if (selector && receiver && selector === receiver.track) return this._stats('receive');
      if (selector && this._senders.some((s) => s.track === selector)) return this._stats('send');
      return this._stats(null);
    }

    _stats(direction) {
      const skip = otherDirection[direction] || new Set();
      const report = (entries) => new RTCStatsReport(entries
        .filter((entry) => !skip.has(entry.type))
        .map((entry) => [entry.id, entry]));
      if (this.signalingState === 'closed') return Promise.resolve(report([]));
      return this._send({ op: 'getStats' }).then((reply) => report(Array.isArray(reply.stats) ? reply.stats : []));
    }
    getConfiguration() { return {}; }
    createDataChannel() { throw new DOMException('Data channels are not supported', 'NotSupportedError'); }

    // An ICE restart moves the call to a new transport in the shell, whose
    // offer has new ICE credentials and a new DTLS fingerprint.
    createOffer(options) {
      const iceRestart = Boolean(options && options.iceRestart) || Boolean(this._restartIce);
      this._restartIce = false;
      return this._chain(() => this._send({ op: 'createOffer', iceRestart }))
        .then((d) => {
          // A restart on a transport that has not connected yet keeps it:
          // its candidates were all given, so the end of them is told again
          // once this offer is set, as a browser does after gathering.
          this._restartGathered = iceRestart && d.newTransport === false ? d.sdp : null;
          return { type: d.type, sdp: d.sdp };
        });
    }

    createAnswer() {
      return this._chain(() => {
        if (this.signalingState !== 'have-remote-offer') {
          throw new DOMException('No remote offer to answer', 'InvalidStateError');
        }
        return this._send({ op: 'createAnswer' });
      }).then((d) => ({ type: d.type, sdp: d.sdp }));
    }

    setLocalDescription(description) {
      return this._chain(() => {
        const type = description && description.type;
        const sdp = description && description.sdp;
        const from = { offer: ['stable', 'have-local-offer'], answer: ['have-remote-offer'] }[type];
        if (!from || typeof sdp !== 'string') throw new DOMException('Unsupported description', 'InvalidAccessError');
        if (!from.includes(this.signalingState)) throw new DOMException(`Cannot set a local ${type} in ${this.signalingState}`, 'InvalidStateError');
        this._held = [];
        const gathered = type === 'offer' && sdp === this._restartGathered;
        this._restartGathered = null;
        return this._send({ op: 'setLocalDescription', type, sdp }).then((reply) => {
          this.localDescription = new RTCSessionDescription(reply);
          if (gathered) setTimeout(() => fire(this, event('icecandidate', { candidate: null })), 0);
          if (type === 'answer') {
            this.currentLocalDescription = this.localDescription;
            this.currentRemoteDescription = this.remoteDescription;
          }
          this._setSignaling(type === 'offer' ? 'have-local-offer' : 'stable');
        }).finally(() => {
          const held = this._held || [];
          this._held = null;
          held.forEach((ev) => this._onNative(ev));
        });
      });
    }

    setRemoteDescription(description) {
      return this._chain(() => {
        const type = description && description.type;
        const sdp = description && description.sdp;
        const from = { offer: ['stable', 'have-remote-offer'], answer: ['have-local-offer'] }[type];
        if (!from || typeof sdp !== 'string') throw new DOMException('Unsupported description', 'InvalidAccessError');
        if (!from.includes(this.signalingState)) throw new DOMException(`Cannot set a remote ${type} in ${this.signalingState}`, 'InvalidStateError');
        return this._send({ op: 'setRemoteDescription', type, sdp }).then(() => {
          this.remoteDescription = new RTCSessionDescription({ type, sdp });
          if (type === 'answer') {
            this.currentRemoteDescription = this.remoteDescription;
            this.currentLocalDescription = this.localDescription;
          }
          this._setSignaling(type === 'offer' ? 'have-remote-offer' : 'stable');
        });
      });
    }

    addIceCandidate(candidate) {
      const c = candidate || {};
      return this._chain(() => this._send({ op: 'addIceCandidate', candidate: String(c.candidate || ''),
        sdpMLineIndex: Number.isInteger(c.sdpMLineIndex) ? c.sdpMLineIndex : 0 })).then(() => {});
    }

    restartIce() { this._restartIce = true; }

    close() {
      if (this.signalingState === 'closed') return;
      this.signalingState = 'closed';
      this.iceConnectionState = 'closed';
      this.connectionState = 'closed';
      this._senders.forEach((s) => s.dtmf._stop());
      this._followers.forEach((f) => f.stop());
      this._followers.clear();
      if (this._remoteStream) this._remoteStream.getTracks().forEach((t) => t.stop());
      if (this._id) {
        connections.delete(this._id);
        send({ op: 'close', pc: this._id }).catch(() => {});
      }
    }

    // The far end plays natively. The page still gets a real, silent audio
    // track for its audio element, and Web Audio sources made on it follow the
    // level that the shell measures, so sound detectors keep working.
    _ensureReceiver() {
      if (!this._receiver) {
        let track = null;
        try {
          const dest = context().createMediaStreamDestination();
          track = dest.stream.getAudioTracks()[0];
          this._remoteStream = new MediaStream([track]);
          remoteOwner.set(track, this);
        } catch (e) {
          console.warn('No remote track for the page:', e.message);
        }
        this._receiver = { track, getStats: () => this._stats('receive'),
          getParameters: () => ({ encodings: [], codecs: [] }), getContributingSources: () => [],
          getSynchronizationSources: () => [] };
      }
      return this._receiver;
    }

    _follower(ctx) {
      const source = ctx.createConstantSource();
      source.offset.value = this._levelLinear();
      source.start();
      const follower = {
        update: (v) => source.offset.setValueAtTime(v, ctx.currentTime),
        stop: () => { try { source.stop(); } catch (e) { /* already stopped */ } },
      };
      this._followers.add(follower);
      if (this._followers.size === 1) this._watchLevel(true);
      const disconnect = source.disconnect.bind(source);
      source.disconnect = (...args) => {
        disconnect(...args);
        if (!args.length && this._followers.delete(follower)) {
          follower.stop();
          if (this._followers.size === 0) this._watchLevel(false);
        }
      };
      return source;
    }

    // The shell measures the far end's level only while a source follows it.
    _watchLevel(on) {
      if (this.signalingState !== 'closed') this._send({ op: 'watchLevel', enabled: on }).catch(() => {});
    }

    _levelLinear() {
      // A constant signal's RMS is its value: mirror the far end's RMS.
      return this._levelDb <= -120 ? 0 : Math.pow(10, this._levelDb / 20);
    }

    _onNative(ev) {
      if (this.signalingState === 'closed') return;
      if (this._held && (ev.type === 'icecandidate' || ev.type === 'gathering')) {
        this._held.push(ev);
        return;
      }
      const updateSdp = () => {
        if (ev.sdp && this.localDescription) {
          this.localDescription = new RTCSessionDescription({ type: this.localDescription.type, sdp: ev.sdp });
          if (this.currentLocalDescription) this.currentLocalDescription = this.localDescription;
        }
      };
      switch (ev.type) {
        case 'icecandidate': {
          updateSdp();
          const mid = /a=mid:(\S+)/.exec(ev.sdp || '');
          fire(this, event('icecandidate', { candidate: new RTCIceCandidate({
            candidate: ev.candidate, sdpMLineIndex: ev.sdpMLineIndex, sdpMid: mid ? mid[1] : null }) }));
          break;
        }
        case 'gathering':
          updateSdp();
          if (this.iceGatheringState === ev.state) break;
          this.iceGatheringState = ev.state;
          fire(this, event('icegatheringstatechange'));
          if (ev.state === 'complete') fire(this, event('icecandidate', { candidate: null }));
          break;
        case 'iceconnection':
          if (this.iceConnectionState === ev.state) break;
          this.iceConnectionState = ev.state;
          fire(this, event('iceconnectionstatechange'));
          break;
        case 'connection':
          if (this.connectionState === ev.state) break;
          this.connectionState = ev.state;
          fire(this, event('connectionstatechange'));
          break;
        case 'track': {
          const receiver = this._ensureReceiver();
          if (!receiver.track) break;
          fire(this, event('track', { track: receiver.track, receiver,
            streams: [this._remoteStream], transceiver: this.getTransceivers()[0] }));
          break;
        }
        case 'level':
          this._levelDb = Number(ev.rms);
          this._followers.forEach((f) => f.update(this._levelLinear()));
          break;
        case 'mediafailure':
          // The shell could not keep the call's microphone or speaker; the
          // page's phone ends the call with this reason.
          this._mediaFailure = String(ev.reason || 'Call audio failed');
          fire(this, event('mediafailure', { reason: this._mediaFailure }));
          break;
        default:
          break;
      }
    }
  }

  // Web Audio sources made on our remote stream follow the native level
  // instead of reading the (silent) track.
  if (typeof AudioContext === 'function') {
    const originalSource = AudioContext.prototype.createMediaStreamSource;
    AudioContext.prototype.createMediaStreamSource = function createMediaStreamSource(stream) {
      const tracks = stream && typeof stream.getAudioTracks === 'function' ? stream.getAudioTracks() : [];
      const owner = tracks.map((t) => remoteOwner.get(t)).find(Boolean);
      return owner ? owner._follower(this) : originalSource.call(this, stream);
    };
  }

  Object.defineProperty(window, '__corvaneRtcEvent', {
    value: (id, ev) => {
      const pc = connections.get(id);
      if (pc && ev && typeof ev.type === 'string') pc._onNative(ev);
    },
  });
  window.RTCPeerConnection = RTCPeerConnection;
  window.webkitRTCPeerConnection = RTCPeerConnection;
  window.RTCSessionDescription = RTCSessionDescription;
  window.RTCIceCandidate = RTCIceCandidate;
  window.RTCDTMFSender = RTCDTMFSender;
  if (typeof window.RTCStatsReport === 'undefined') window.RTCStatsReport = RTCStatsReport;
})();
