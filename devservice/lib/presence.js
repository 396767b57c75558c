// Channels and their presence records. A channel is its topic plus whether it is private (a
// private and a public channel of the same name are different channels, as on the hosted
// service). Each member (one joined socket) owns at most one presence record ("meta") under its
// presence key; diffs are announced in the shape the client's presence code merges.
import crypto from "node:crypto";

function newRef() {
  // Phoenix presence references: short opaque texts, unique per track.
  return crypto.randomBytes(12).toString("base64url");
}

export function makePresenceRegistry() {
  const channels = new Map(); // channelKey -> { topic, isPrivate, members: Set<member> }

  function channelKey(topic, isPrivate) {
    return `${isPrivate ? "private" : "public"}:${topic}`;
  }

  function channelOf(topic, isPrivate) {
    const key = channelKey(topic, isPrivate);
    let ch = channels.get(key);
    if (!ch) {
      ch = { topic, isPrivate, members: new Set() };
      channels.set(key, ch);
    }
    return ch;
  }

  function add(member) {
    channelOf(member.topic, member.isPrivate).members.add(member);
  }

  // Removes a member; returns the diff its leaving causes (or null when it had no record).
  function remove(member) {
    const key = channelKey(member.topic, member.isPrivate);
    const ch = channels.get(key);
    if (!ch) return null;
    ch.members.delete(member);
    const diff = untrack(member);
    if (ch.members.size === 0) channels.delete(key);
    return diff;
  }

  // The channel's whole state: { key: { metas: [...] } }.
  function state(topic, isPrivate) {
    const ch = channels.get(channelKey(topic, isPrivate));
    const out = {};
    if (!ch) return out;
    for (const m of ch.members) {
      if (!m.meta) continue;
      (out[m.presenceKey] ??= { metas: [] }).metas.push(m.meta);
    }
    return out;
  }

  // Records (or replaces) the member's presence; returns the diff to announce.
  function track(member, payload) {
    const previous = member.meta;
    const meta = { ...payload, phx_ref: newRef() };
    if (previous) meta.phx_ref_prev = previous.phx_ref;
    member.meta = meta;
    const diff = { joins: { [member.presenceKey]: { metas: [meta] } }, leaves: {} };
    if (previous) diff.leaves[member.presenceKey] = { metas: [previous] };
    return diff;
  }

  function untrack(member) {
    const previous = member.meta;
    if (!previous) return null;
    member.meta = null;
    return { joins: {}, leaves: { [member.presenceKey]: { metas: [previous] } } };
  }

  function members(topic, isPrivate) {
    const ch = channels.get(channelKey(topic, isPrivate));
    return ch ? [...ch.members] : [];
  }

  // Distinct signed-in users with a presence record in the room's presence channel.
  function activeUsers(roomCode) {
    const users = new Set();
    for (const m of members(`room-presence:${roomCode}`, true)) {
      if (m.meta && m.userId) users.add(m.userId);
    }
    return users.size;
  }

  function snapshot() {
    return [...channels.values()].map((ch) => ({
      topic: ch.topic,
      private: ch.isPrivate,
      members: ch.members.size,
      presences: state(ch.topic, ch.isPrivate),
    }));
  }

  return { add, remove, track, untrack, state, members, activeUsers, snapshot, allMembers: () => [...channels.values()].flatMap((c) => [...c.members]) };
}
