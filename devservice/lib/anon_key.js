// The stand-in's fixed development anonymous key. Like the hosted service's key it is a public
// HS256 JSON Web Token with role "anon" (208 characters: segments of 36, 127 and 43), and the
// program's default build setting carries the same text, so a default build and a default
// stand-in fit together. It is compared as a whole; the secret it was signed with was thrown away.
export const DEV_ANON_KEY =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9" +
  ".eyJpc3MiOiJzdXBhYmFzZSIsInJlZiI6Im9ydmVsbG9jYWxkZXZzZXJ2aWNlIiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjcyMjU2MDAsImV4cCI6MjA4Mjc1ODQwMH0" +
  ".Y37El_ZkY-_qWjpOla5SR9uK98pO2lYhZZ6X5SLvNdY";
