// Channels and their presence records. A channel is its topic plus whether it is private (a
// private and a public channel of the same name are different channels, as on the hosted
// service). Records belong to signed-in users, not to what a client claims: each channel holds at
// most one record per user, under the user's id (the token's subject) as its presence key, with
// the record's `user_id` set to that id; a user's newer track (another tab, a restarted page)
// replaces their older record. Diffs are announced in the shape the client's presence code merges.
import crypto from "node:crypto";

function newRef() {
  // Phoenix presence references: short opaque texts, unique per track.
  return crypto.randomBytes(12).toString("base64url");
}

export function makePresenceRegistry() {
  // channelKey -> { topic, isPrivate, members: Set<member>, records: Map<userId, { member, meta }> }
  const channels = new Map();

  function channelKey(topic, isPrivate) {
    return `${isPrivate ? "private" : "public"}:${topic}`;
  }

  function channelOf(topic, isPrivate) {
    const key = channelKey(topic, isPrivate);
    let ch = channels.get(key);
    if (!ch) {
      ch = { topic, isPrivate, members: new Set(), records: new Map() };
      channels.set(key, ch);
    }
    return ch;
  }

  const existing = (member) => channels.get(channelKey(member.topic, member.isPrivate)) || null;

  function add(member) {
    channelOf(member.topic, member.isPrivate).members.add(member);
  }

  // Removes a member; returns the diff its leaving causes (or null when it had no record).
  function remove(member) {
    const ch = existing(member);
    if (!ch) return null;
    ch.members.delete(member);
    const diff = untrack(member);
    if (ch.members.size === 0) channels.delete(channelKey(member.topic, member.isPrivate));
    return diff;
  }

  // The channel's whole state: { key: { metas: [...] } }.
  function state(topic, isPrivate) {
    const ch = channels.get(channelKey(topic, isPrivate));
    const out = {};
    if (!ch) return out;
    for (const [userId, r] of ch.records) out[userId] = { metas: [r.meta] };
    return out;
  }

  // Whether this member's record is the one its user has in the channel.
  function hasRecord(member) {
    const ch = existing(member);
    return !!ch && !!member.userId && ch.records.get(member.userId)?.member === member;
  }

  // Records (or replaces) the presence of a signed-in member's user; returns the diff to announce.
  function track(member, payload) {
    const ch = channelOf(member.topic, member.isPrivate);
    const key = member.userId;
    const previous = ch.records.get(key);
    const meta = { ...payload, user_id: key, phx_ref: newRef() };
    if (previous) meta.phx_ref_prev = previous.meta.phx_ref;
    ch.records.set(key, { member, meta });
    const diff = { joins: { [key]: { metas: [meta] } }, leaves: {} };
    if (previous) diff.leaves[key] = { metas: [previous.meta] };
    return diff;
  }

  // Removes the member's record, if the record its user has is this member's; returns the diff.
  function untrack(member) {
    if (!hasRecord(member)) return null;
    const ch = existing(member);
    const previous = ch.records.get(member.userId);
    ch.records.delete(member.userId);
    return { joins: {}, leaves: { [member.userId]: { metas: [previous.meta] } } };
  }

  function members(topic, isPrivate) {
    const ch = channels.get(channelKey(topic, isPrivate));
    return ch ? [...ch.members] : [];
  }

  // Signed-in users with a presence record in the room's presence channel.
  function activeUsers(roomCode) {
    const ch = channels.get(channelKey(`room-presence:${roomCode}`, true));
    return ch ? ch.records.size : 0;
  }

  function snapshot() {
    return [...channels.values()].map((ch) => ({
      topic: ch.topic,
      private: ch.isPrivate,
      members: ch.members.size,
      presences: state(ch.topic, ch.isPrivate),
    }));
  }

  return { add, remove, track, untrack, hasRecord, state, members, activeUsers, snapshot, allMembers: () => [...channels.values()].flatMap((c) => [...c.members]) };
}
