// Shared check results and texts of the page tests.
"use strict";

const PODE_JOGAR = "Você pode jogar com a versão que já está instalada.";
const PELA_METADE = 'A atualização ficou pela metade. Clique em "Tentar de novo" antes de jogar.';

const NEWS = [
  {
    date: "28/10/2026",
    title: "Patch notes 28/10",
    url: "https://talmor.games/news/28-10",
    tag: "patch",
    summary: "Ajustes no respawn das cavernas de Vorn e correções no mercado.",
    image: null,
    featured: false,
  },
  {
    date: "04/11/2026",
    title: "Patch notes 04/11",
    url: "https://talmor.games/news/04-11",
    tag: "patch",
    summary: "Nova caçada no Mármore: lobos anciões, novos itens e balanceamento de magias.",
    image: null,
    featured: true,
  },
  {
    date: "21/10/2026",
    title: "Evento de Halloween",
    url: null,
    tag: "evento",
    summary: "",
    image: null,
    featured: false,
  },
];

const NOTICE = { level: "warning", title: "Manutenção", text: "Servidor reinicia às 06h para a atualização semanal." };

function checkResult(over = {}) {
  return {
    up_to_date: false,
    files: ["data/things/1530/Tibia.spr", "init.lua", "modules/game_interface/gameinterface.lua"],
    total_files: 1200,
    total_deletions: 2,
    version: "2026.11.04-1",
    news: [],
    notice: null,
    ...over,
  };
}

module.exports = { PODE_JOGAR, PELA_METADE, NEWS, NOTICE, checkResult };
