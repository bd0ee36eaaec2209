fetch("/api/version")
  .then((reply) => reply.json())
  .then((body) => { document.getElementById("version").textContent = body.version; })
  .catch(() => { document.getElementById("version").textContent = "unavailable"; });
